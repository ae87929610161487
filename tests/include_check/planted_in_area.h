// Planted for the include check's own test: the topics area may not include
// the server. Never compiled.
#include "tolvern/server/server.h"
