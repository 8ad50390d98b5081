#include "run_state.h"

int32_t nDebugState = 0;
uint8_t ucSurfaces = 0;
bool bIsATA = false;
bool bBiosGeometry = false;
