// Application lives as long as the worker process, so the count grows per worker.
Application.demoCount = (Application.demoCount || 0) + 1;
Response.Write("This worker has served this page " + Application.demoCount + " time(s).");
