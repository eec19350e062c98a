/*
 * Answers the processor-name query with one constant empty string.
 */
#include "Utilities/SystemUtilsProcessorUtils.h"

namespace SystemUtils {

std::string ProcessorUtils::getCPUName() {
    static const std::string name;
    return name;
}

}  // namespace SystemUtils
