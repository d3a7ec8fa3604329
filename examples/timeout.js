// Runs for ever: the time-out (ZORVO_TIMEOUT) stops it, and try/catch cannot keep it alive.
try { while (true) {} } catch (e) { while (true) {} }
