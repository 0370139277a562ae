/* The stand-in VM pauses allocation counting around its own work; the Wine host counts
 * nothing, so the pause does nothing here. */
#include "faultinjection.h"

AllocationFaultsPause::AllocationFaultsPause() {}

AllocationFaultsPause::~AllocationFaultsPause() {}
