// 100 rows of a table written through a template, values HTML-escaped.
var t = new TemplateEngine();
t.DataSource = "sqlite:items.db";
t.AddData("table.sql");
t.AddProperty("BOM", "off");
t.Input = "table.html";
t.Execute();
