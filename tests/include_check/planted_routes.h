// Planted for the include check's own test: the route table's header
// belongs to the routes area, though it sits in api/. Never compiled.
#include "tolvern/api/reply.h"
#include "tolvern/api/routes.h"
