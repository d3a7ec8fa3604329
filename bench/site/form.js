// One query value, one posted field and one cookie read; one cookie set.
var id = Request.QueryString.id, name = Request.Form.name, session = Request.Cookies.session;
Response.Cookies.visit = 1;
Response.Write("id=", id, " name=", name, " session=", session);
