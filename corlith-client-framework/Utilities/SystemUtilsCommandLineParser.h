#pragma once

#include <map>
#include <string>
#include <vector>

#include "Utilities/SystemUtilsArgv.h"

namespace SystemUtils {

// The process-wide store of the framework's command-line options, each one argument of the
// form "/name=value", plus a second store of "instrument" parameters a host adds in code.
// Names keep their leading "/" and their case. An absent option reads as empty.
//
// There is no lock: fill the store during start-up (parse, addExtraParameters,
// addInstrumentParameters) and only read it once other threads run.
class CommandLineParser {
public:
    // The one process-wide parser, made on first use and never destroyed.
    static CommandLineParser& Instance();

    CommandLineParser() = default;

    // Replaces the options (extra parameters included) with those of the argument vector,
    // the first of a repeated name winning, and returns the indices of the arguments taken
    // as options. Instrument parameters stay.
    std::vector<int> parse(int argc, char** argv);
    std::vector<int> parse(int argc, wchar_t** argv);
    // Adds pairs whose names are not present yet.
    void addExtraParameters(std::map<std::string, std::string> parameters);
    void addInstrumentParameters(const std::string& name, const std::string& value);

    std::map<std::string, std::string> getArgs() const { return mValues; }
    char** argv() const { return mArgs.argv(); }
    int argc() const { return mArgs.argc(); }

    std::string getValue(const std::string& name) const;
    std::string getInstrumentValue(const std::string& name) const;
    bool getBool(const std::string& name) const;
    bool getInstrumentBool(const std::string& name) const;
    // Whatever number the value starts with; 0 when it is absent or not a number.
    int getInt(const std::string& name) const;

    std::string getXdvUrl() const;
    std::string getCiUrl() const;
    std::string getR4kUrl() const;
    std::string getServerEnv() const;
    std::string getTestUserUrl() const;
    std::string getProxy() const;
    std::string getQKXFeatureTogglePath() const;
    std::string getLogLevel() const;
    // The option, or the instrument parameter of the same name when the option is empty.
    std::string getConfigServer() const;
    std::string getTestMeetingSite() const;
    bool isZQVtoHalvoMigration() const;

private:
    std::vector<int> parse(const std::vector<std::string>& arguments);

    std::map<std::string, std::string> mValues;
    Argv mArgs;
    std::map<std::string, std::string> mInstrumentValues;
};

}  // namespace SystemUtils
