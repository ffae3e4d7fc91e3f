// What the subcommands read and write: the modules folder, strict JSON text,
// text files and the parameters of the command line.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "host/program/field_value.h"
#include "host/program/subcommand.h"
#include "text/json_text.h"

namespace zirk {
namespace program {

bool LoadModules(const std::string& folder, host::Dispatcher* dispatcher, std::string* error) {
    if (folder.empty()) {
        *error =
            "no modules folder: the program's folder is unknown without /proc/self/exe; "
            "name one with --modules";
        return false;
    }
    std::error_code code;
    std::vector<std::string> paths;
    // With an error_code the iterator reports failures there instead of throwing. An error from
    // the listing or from is_regular_file ends the loop, and the paths found so far are then
    // dropped.
    for (std::filesystem::directory_iterator it(folder, code), end; !code && it != end;
         it.increment(code)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() == ".so" && it->is_regular_file(code)) {
            paths.push_back(path.string());
        }
    }
    if (code) {
        *error = "cannot read the modules folder " + folder + ": " + code.message();
        return false;
    }
    // A directory lists its entries in no set order; sorting makes the load order, and the order
    // of the messages, repeatable.
    std::sort(paths.begin(), paths.end());
    int loaded = 0;
    for (const std::string& path : paths) {
        std::string message;
        if (dispatcher->LoadModule(path, &message)) {
            ++loaded;
        } else {
            std::cerr << "zirk-webapi: module skipped: " << message << "\n";
        }
    }
    // Also the result for a folder that can be read but holds no .so file.
    if (loaded == 0) {
        *error = "no module loaded from " + folder;
        return false;
    }
    return true;
}

bool ReadTextFile(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // An empty file is no error: copying nothing sets the fail bit of content, not of in, and the
    // text comes out empty.
    if (in.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    *text = content.str();
    return true;
}

bool DecodeParams(const std::vector<std::string>& words, Json::Value* params, std::string* error) {
    *params = Json::Value(Json::objectValue);
    // One word that is a JSON object is the whole set, '=' in its texts or not.
    if (words.size() == 1) {
        // A single word that is not a JSON object falls through to the loop, so "limit=5" alone
        // still works. No words at all give an empty object.
        Json::Value object;
        if (text::ReadJson(words[0], &object) && object.isObject()) {
            *params = std::move(object);
            return true;
        }
    }
    for (const std::string& word : words) {
        const size_t equals = word.find('=');
        // The first '=' splits the word: "a=b=c" gives key "a" and text "b=c", while "=5" has no
        // key and is refused.
        if (equals == std::string::npos || equals == 0) {
            *error = "PARAMS is neither one JSON object nor key=value words: " + word;
            return false;
        }
        const std::string key = word.substr(0, equals);
        const std::string text = word.substr(equals + 1);
        // A repeated key is refused rather than letting the last one win. On this and the other
        // failures in the loop, params may already hold the earlier words, so it is usable only
        // after true.
        if (params->isMember(key)) {
            *error = "parameter given twice: " + key;
            return false;
        }
        Json::Value value;
        ParamError refused;
        if (!DecodeFieldValue(text, &value, &refused)) {
            *error = "parameter " + key + ": " + refused.message;
            return false;
        }
        (*params)[key] = std::move(value);
    }
    return true;
}

}  // namespace program
}  // namespace zirk
