#include "service/CTimer.h"

// One device poll cycle. Filled in with the cycle itself.
void CTimer::OnLineStat() {}
