// The rows of one group of a 10,000-row table, the key bound as a parameter.
var k = parseInt(Request.QueryString.k, 10) || 0;
var c = new DbConnection("sqlite:bench.db");
var rows = c.Execute("SELECT id, name, price FROM items WHERE grp = ?", k);
Response.ContentType = "application/json";
Response.Write(JSON.stringify(rows));
