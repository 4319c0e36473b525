// The long-read framings (rANS and range sub-streams, read layout, exception
// pass) live one layer down, with the long-read codecs that read them; this
// header keeps the sequence layer's include path for its callers.
#pragma once

#include "lroverlap/lroverlap.h"
