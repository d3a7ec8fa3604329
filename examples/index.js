// The demo's front page: links to the other examples.
var pages = [
  ["hello.js", "a script answering a request"],
  ["json.js", "a JSON array of 100 objects"],
  ["counter.js", "state kept on Application for the life of a worker"],
  ["error.js", "an uncaught error and the error page"],
  ["timeout.js", "a script stopped by the time-out"],
];
Response.Write("<!DOCTYPE html><html><head><title>zorvo demo</title></head><body>");
Response.Write("<h1>zorvo demo</h1><ul>");
for (var i = 0; i < pages.length; i++) {
  Response.Write('<li><a href="' + pages[i][0] + '">' + pages[i][0] + "</a>: " + pages[i][1] + "</li>");
}
Response.Write("</ul><p>zorvo " + Application.ZorvoVersion + "</p></body></html>");
