#include "host/answer_text.h"

#include <exception>
#include <memory>
#include <ostream>
#include <streambuf>

namespace zirk {
namespace host {

namespace {

// The writer's output goes straight into the answer's string: an
// ostringstream would hold the whole text twice when it hands it over.
class StringBuffer : public std::streambuf {
  public:
    explicit StringBuffer(std::string* text) : text_(text) {}

  protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            text_->push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text_->append(s, static_cast<size_t>(n));
        return n;
    }

  private:
    std::string* text_;
};

const Json::StreamWriterBuilder& writerSettings() {
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder settings;
        settings["indentation"] = "";
        settings["emitUTF8"] = true;
        return settings;
    }();
    return builder;
}

}  // namespace

std::string WriteAnswerText(const Json::Value& value) {
    std::string text;
    StringBuffer buffer(&text);
    std::ostream out(&buffer);
    const std::unique_ptr<Json::StreamWriter> writer(writerSettings().newStreamWriter());
    writer->write(value, &out);
    return text;
}

bool ParseAnswerText(const std::string& text, Json::Value* value) {
    *value = Json::Value();
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        if (reader->parse(text.data(), text.data() + text.size(), value, &errors)) {
            return true;
        }
    } catch (const std::exception&) {
        // The reader throws past its nesting limit.
    }
    *value = Json::Value();
    return false;
}

std::string SuccessEnvelopeText(const std::string& dataText) {
    static const char kHead[] = "{\"data\":";
    static const char kTail[] = ",\"success\":true}";
    std::string text;
    text.reserve(sizeof kHead - 1 + dataText.size() + sizeof kTail - 1 + 1);
    text.append(kHead, sizeof kHead - 1);
    text.append(dataText);
    text.append(kTail, sizeof kTail - 1);
    return text;
}

}  // namespace host
}  // namespace zirk
