Response.Write("Hello from zorvo");
