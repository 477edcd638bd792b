#include "platform/phonenumbers/PhoneNumberFinder.h"

#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <limits>
#include <string>

namespace KestrunePlatform::PhoneNumberFinder {

namespace {

// The library's own log lines can quote the text being parsed, which may be a secret: they are
// switched off before the first use.
const i18n::phonenumbers::PhoneNumberUtil& quietUtil()
{
    static i18n::phonenumbers::PhoneNumberUtil* const util = [] {
        auto* instance = i18n::phonenumbers::PhoneNumberUtil::GetInstance();
        instance->SetLogger(new i18n::phonenumbers::NullLogger());
        return instance;
    }();
    return *util;
}

} // namespace

std::vector<Match> find(const QString& text, const QString& regionCode)
{
    using i18n::phonenumbers::PhoneNumberMatch;
    using i18n::phonenumbers::PhoneNumberMatcher;

    std::vector<Match> matches;
    const QByteArray utf8 = text.toUtf8();
    const std::string input(utf8.constData(), std::size_t(utf8.size()));
    // Valid numbers whose digits are grouped as the country writes them (or not at all): the
    // looser leniency also takes the digits of invoice, order and version numbers.
    PhoneNumberMatcher matcher(quietUtil(), input, regionCode.toStdString(),
                               PhoneNumberMatcher::STRICT_GROUPING, std::numeric_limits<int>::max());
    PhoneNumberMatch match;
    while (matcher.HasNext() && matcher.Next(&match)) {
        // The matcher counts bytes of UTF-8; callers count UTF-16 code units.
        const int byteStart = match.start();
        const int byteLength = match.length();
        if (byteStart < 0 || byteLength <= 0 || qsizetype(byteStart) + byteLength > utf8.size()) {
            continue;
        }
        const qsizetype start = QString::fromUtf8(utf8.constData(), byteStart).size();
        const qsizetype length = QString::fromUtf8(utf8.constData() + byteStart, byteLength).size();
        matches.push_back({start, length});
    }
    return matches;
}

} // namespace KestrunePlatform::PhoneNumberFinder
