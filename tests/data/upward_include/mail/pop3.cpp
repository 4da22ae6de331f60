// A protocol client reaching up into the request layer: the layer check refuses it.
#include "app/eventlog.h"
