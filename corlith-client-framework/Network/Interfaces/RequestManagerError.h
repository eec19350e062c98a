#pragma once

// The request manager's error numbers are defined in Core, beside the Result that classifies
// them; this name stays for the files of the request manager that include it here.
#include "Core/RequestManagerError.h"
