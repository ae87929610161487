// Planted for the include check's own test: the platform layer may not
// include the application. Never compiled.
#include "tolvern/store/store.h"
