// An uncaught error: answered with "500 Server Error" and the message.
function load() { throw new Error("the demo failed on purpose"); }
load();
