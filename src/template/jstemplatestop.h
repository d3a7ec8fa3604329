// A stop (Response.End, the time-out) met while the template engine reads
// script data. Script-data readers call TemplateScriptStopSeen where an
// engine call failed with no exception pending; the engine's run then ends
// the script as a stop instead of reporting a template error.
#pragma once

void TemplateScriptStopSeen();
// True once since the last call: the flag is cleared by reading it.
bool TemplateScriptStopTake();
