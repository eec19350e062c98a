#pragma once

// The response sits with the interfaces, whose callbacks carry it.
#include "Network/Interfaces/RestResponse.h"
