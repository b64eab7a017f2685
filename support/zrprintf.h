// The header most files include for ZrPrintf. The diagnostics (ZrPrintf, the print hook and the
// per-session rate limit it consults) are one unit in support/zrreport.
#ifndef ZR_PRINTF_H
#define ZR_PRINTF_H

#include <string>

#include "support/zrreport.h"

#endif
