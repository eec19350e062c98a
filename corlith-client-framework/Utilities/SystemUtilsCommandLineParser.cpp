/*
 * Turns "/name=value" arguments into a map and answers lookups from it. The public parse overloads
 * copy the raw vector into an Argv, which gives both narrow and wide input the same UTF-8 form,
 * and then share the private parse. Typed getters convert the text that getValue or
 * getInstrumentValue finds. Extra parameters have to be added after parsing, because parse
 * replaces the whole map they go into.
 */
#include "Utilities/SystemUtilsCommandLineParser.h"

#include "Base/StringUtils.h"

namespace SystemUtils {
namespace {

// Uses find because operator[] would insert missing names and does not work on a const map.
std::string lookUp(const std::map<std::string, std::string>& values, const std::string& name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
}

}  // namespace

CommandLineParser& CommandLineParser::Instance() {
    // Never destroyed: threads may still read options while the process exits.
    static CommandLineParser* instance = new CommandLineParser();
    return *instance;
}

std::vector<int> CommandLineParser::parse(int argc, char** argv) {
    Argv args(argc, argv);
    std::vector<std::string> arguments(args.argv(), args.argv() + args.argc());
    std::vector<int> indices = parse(arguments);
    // mArgs keeps the whole vector, including arguments that are not options, while mValues holds
    // only the pairs. The indices returned refer to positions in this vector.
    mArgs = std::move(args);
    return indices;
}

std::vector<int> CommandLineParser::parse(int argc, wchar_t** argv) {
    Argv args(argc, argv);
    std::vector<std::string> arguments(args.argv(), args.argv() + args.argc());
    std::vector<int> indices = parse(arguments);
    mArgs = std::move(args);
    return indices;
}

std::vector<int> CommandLineParser::parse(const std::vector<std::string>& arguments) {
    std::map<std::string, std::string> values;
    std::vector<int> indices;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument[0] != '/') continue;
        std::vector<std::string> pieces = StringUtils::split(argument, '=');
        // Exactly two pieces are needed: "/x=a=b" splits into three and is skipped, as is "/x"
        // without "=".
        if (pieces.size() != 2) continue;
        // emplace keeps the first value, but the index is recorded for repeats too: "/x=1", "/x=2"
        // stores "1" and returns 0 and 1.
        values.emplace(pieces[0], pieces[1]);
        indices.push_back(static_cast<int>(i));
    }
    // Replaced only after the loop, so the former options stay if splitting throws.
    mValues = std::move(values);
    return indices;
}

void CommandLineParser::addExtraParameters(std::map<std::string, std::string> parameters) {
    mValues.insert(parameters.begin(), parameters.end());
}

void CommandLineParser::addInstrumentParameters(const std::string& name, const std::string& value) {
    // The first value added for a name stays; a later call with the same name changes nothing.
    mInstrumentValues.emplace(name, value);
}

std::string CommandLineParser::getValue(const std::string& name) const { return lookUp(mValues, name); }

std::string CommandLineParser::getInstrumentValue(const std::string& name) const {
    return lookUp(mInstrumentValues, name);
}

bool CommandLineParser::getBool(const std::string& name) const { return StringUtils::toBool(getValue(name)); }

bool CommandLineParser::getInstrumentBool(const std::string& name) const {
    return StringUtils::toBool(getInstrumentValue(name));
}

int CommandLineParser::getInt(const std::string& name) const {
    int value = 0;
    std::string text = getValue(name);
    if (!text.empty()) StringUtils::toInteger(text, value);
    return value;
}

std::string CommandLineParser::getXdvUrl() const { return getValue("/xdvUrl"); }
std::string CommandLineParser::getCiUrl() const { return getValue("/ciUrl"); }
std::string CommandLineParser::getR4kUrl() const { return getValue("/r4kUrl"); }
std::string CommandLineParser::getServerEnv() const { return getValue("/serverEnv"); }
std::string CommandLineParser::getTestUserUrl() const { return getValue("/testUserUrl"); }
std::string CommandLineParser::getProxy() const { return getValue("/proxy"); }
std::string CommandLineParser::getQKXFeatureTogglePath() const { return getValue("/qkx_feature_toggle"); }
std::string CommandLineParser::getLogLevel() const { return getValue("/logLevel"); }

std::string CommandLineParser::getConfigServer() const {
    std::string value = getValue("/config_server");
    // An option given with an empty value counts as absent, so the instrument parameter decides.
    return value.empty() ? getInstrumentValue("/config_server") : value;
}

std::string CommandLineParser::getTestMeetingSite() const {
    std::string value = getValue("/meeting_site");
    return value.empty() ? getInstrumentValue("/meeting_site") : value;
}

bool CommandLineParser::isZQVtoHalvoMigration() const {
    // The value is compared in lower case, so "ZQV" matches as well; an absent option reads as
    // empty and gives false.
    return StringUtils::toLower(getValue("/migrationFrom")) == "zqv";
}

}  // namespace SystemUtils
