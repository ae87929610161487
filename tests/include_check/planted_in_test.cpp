// Planted for the include check's own test: a test linking only the store
// may not include the alerts area. Never compiled.
#include "tolvern/store/store.h"
#include "tolvern/alerts/alerts.h"
