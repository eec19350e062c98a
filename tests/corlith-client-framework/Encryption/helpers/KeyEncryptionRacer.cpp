// One of the processes of KeyEncryptionValuesTest.ProcessesDrawingAtOnceLoseNoKey: waits
// until the file it is told of appears, so that every racer's first lookup finds no
// key-encryption values, then creates its database keys and writes each one, with its salt,
// to its results file as soon as it has it.
//   key-encryption-racer <index> <start file> <bundle folder> <results file> <keys>
//                        <database folder> <keychain id>
// The test kills a racer that is still running when it gives up on it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Encryption/EncryptionKeyStorageUtilsKeychain.h"
#include "Utilities/Base64.h"
#include "platform/system/Bundle.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: " << argv[0]
                  << " <index> <start file> <bundle> <results file> <keys> <database folder> <keychain id>\n";
        return 2;
    }
    const std::string index = argv[1];
    const std::string start = argv[2];
    platform::Bundle::setMainBundlePathForTesting(argv[3]);
    std::ofstream results(argv[4]);
    const int keys = std::stoi(argv[5]);
    while (!std::filesystem::exists(start)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    encryption::EncryptionKeyStorageUtilsApple storage;
    for (int key = 0; key < keys; ++key) {
        encryption::EncryptionKeyStorageSettings settings;
        settings.databaseDirectory = argv[6];
        settings.keyChainId = argv[7];
        settings.salt = "racer-" + index + "-" + std::to_string(key);
        const std::vector<unsigned char> created = storage.createKeyForDatabaseInStorage(settings);
        if (created.size() != 32) {
            std::cerr << settings.salt << ": a key of " << created.size() << " bytes\n";
            return 1;
        }
        results << settings.salt << " " << Base64::encode(created) << "\n" << std::flush;
    }
    return results ? 0 : 1;
}
