// Builds and writes a JSON array of 100 objects.
var items = [];
for (var i = 0; i < 100; i++) {
  items.push({ id: i, name: "item " + i, price: i * 1.5, tags: ["a", "b"], active: i % 2 == 0 });
}
Response.ContentType = "application/json";
Response.Write(JSON.stringify(items));
