// Every fuzz harness run over every file of its committed corpus (tests/fuzz/corpus/<harness>/):
// seeds and the inputs that once broke a rule. Each file must be handled without a crash and
// keep the harness's rules.
#include "tests/fuzz/FuzzHarness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <set>

namespace KestruneFuzz {

void expect(bool holds, const char* rule, const QString& detail)
{
    if (!holds) {
        ADD_FAILURE() << "broken rule: " << rule << " (" << detail.toStdString() << ")";
    }
}

} // namespace KestruneFuzz

namespace {

QDir corpusRoot()
{
    return QDir(qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/tests/fuzz/corpus"));
}

std::vector<std::string> harnessNames()
{
    std::vector<std::string> names;
    for (const auto& [name, harness] : KestruneFuzz::harnesses()) {
        names.push_back(name);
    }
    return names;
}

class CorpusReplay : public testing::TestWithParam<std::string> {};

TEST_P(CorpusReplay, HandlesEveryCommittedInput)
{
    const KestruneFuzz::Harness harness = KestruneFuzz::harnesses().at(GetParam());
    const QDir folder(corpusRoot().filePath(QString::fromStdString(GetParam())));
    const QStringList files = folder.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << "no corpus in " << folder.path().toStdString();
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.errorString().toStdString();
        harness(file.readAll());
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay, testing::ValuesIn(harnessNames()),
                         [](const testing::TestParamInfo<std::string>& parameter) { return parameter.param; });

// A corpus folder that names no harness would never be replayed.
TEST(CorpusFolders, EachNamesAHarness)
{
    const std::vector<std::string> names = harnessNames();
    const std::set<std::string> known(names.begin(), names.end());
    const QStringList folders = corpusRoot().entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    EXPECT_EQ(std::size_t(folders.size()), known.size());
    for (const QString& folder : folders) {
        EXPECT_TRUE(known.contains(folder.toStdString())) << folder.toStdString() << " names no harness";
    }
}

} // namespace
