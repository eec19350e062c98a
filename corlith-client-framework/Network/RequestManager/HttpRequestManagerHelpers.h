#pragma once

// The helpers sit with the interfaces, below every folder that uses them.
#include "Network/Interfaces/HttpMessageHelpers.h"
