// Kernel streaming and audio structures and identifiers as the driver uses them.
#pragma once

#include "platform/kernel.h"
