// A small tour of what the framework can do so far.
#include <iostream>

#include "Core/RootLoggerLevel.h"

int main() {
    std::cout << "Corlith framework demo\n";
    for (int l = 1; l <= 7; ++l)
        std::cout << "  level " << l << ": " << corlith::RootLoggerLevel::toString(static_cast<corlith::RootLoggerLevel::Level>(l)) << "\n";
    return 0;
}
