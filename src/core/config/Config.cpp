// Placeholder until the configuration unit lands.
#include "config/Config.h"

CSharedString SerialPortName{"COM1"};
std::atomic<int> UseSecondMac{1};
