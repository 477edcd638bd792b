/*
 * Exercises the capture history, a JSON list in one file with the newest record first and at most
 * fifty kept. Recording reads the list, puts the new record in front and writes it back; loading
 * also hides records whose file cannot be opened, without removing them from the list. A history
 * that cannot be read loads as empty and is moved aside before a new one takes its place. The
 * fixture makes a new store on each call, so state passes between stores through the disk, and
 * tests replace single FileAccess functions to cause failures or count calls.
 */
#include "kit/image/CaptureHistoryStore.h"

#include "platform/log/SystemLog.h"

#include "tests/support/Fifo.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <set>

namespace KestruneKit {
namespace {

// The log line ends with the name chosen for the file, which may carry a number, so the prefix is
// kept apart for tests that expect another name.
const QString keptAsideLinePrefix =
    QStringLiteral("Kestrune history: kept the unreadable capture-history.json aside as ");
const QString keptAsideLine = keptAsideLinePrefix + QStringLiteral("capture-history.json.unreadable");

QDateTime unixSeconds(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so comparing with bytes that are not empty also
    // proves the file exists.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // Creates the parent folders, so a test can plant a history before a store has made its
    // folder.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A failed ASSERT leaves only this helper: the test is marked as failed but goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class CaptureHistoryStoreTest : public testing::Test {
protected:
    // Not created by the fixture, so tests can see when the store makes it. The space in the name
    // also sends the folder URL through percent-encoding.
    QString folder() const { return m_root.path() + QStringLiteral("/Application Support/Kestrune"); }
    QString historyPath() const { return folder() + QStringLiteral("/capture-history.json"); }
    QString asidePath() const { return folder() + QStringLiteral("/capture-history.json.unreadable"); }

    CaptureHistoryStore store(CaptureHistoryStore::FileAccess access = CaptureHistoryStore::FileAccess::system()) const
    {
        // A fresh object for each call: whatever a second store() sees, the first must have
        // written to disk.
        return CaptureHistoryStore(QUrl::fromLocalFile(folder()), std::move(access));
    }

    // A capture file that exists, named after its index.
    QString captureFile(int index) const
    {
        const QString path = m_root.path() + QStringLiteral("/captures/capture %1.png").arg(index);
        writeFile(path, "png");
        return path;
    }

    // The same path and time give an equal record, so tests can build the expected value again
    // instead of keeping it.
    CaptureRecord recordOf(const QString& path, qint64 secondsSinceEpoch = 1'700'000'000) const
    {
        return CaptureRecord{QUrl::fromLocalFile(path), CaptureRecordKind::still, 640, 480,
                             unixSeconds(secondsSinceEpoch)};
    }

    // GoogleTest makes a new fixture for each test, so each gets its own folder, which is removed
    // with it.
    QTemporaryDir m_root;
};

// The stored list as the file holds it, unfiltered.
std::vector<QString> storedFileURLs(const QString& path)
{
    std::vector<QString> urls;
    // Text that is not a JSON array yields no entries here, so a damaged file shows up as a wrong
    // count.
    for (const auto& value : QJsonDocument::fromJson(readFile(path)).array()) {
        urls.push_back(value.toObject().value(u"fileURL").toString());
    }
    return urls;
}

} // namespace

TEST_F(CaptureHistoryStoreTest, StoredFormIsExact)
{
    const CaptureHistoryStore history = store();
    EXPECT_EQ(history.fileURL(), QUrl::fromLocalFile(historyPath()));
    EXPECT_EQ(history.directory(), QUrl::fromLocalFile(folder()));
    EXPECT_FALSE(QFileInfo::exists(folder())); // making the store touches nothing
    // A missing file is an empty history, not an error.
    EXPECT_TRUE(history.load().empty());

    const CaptureRecord record{QUrl::fromLocalFile(QStringLiteral("/tmp/a b.png")), CaptureRecordKind::still, 10, 20,
                               unixSeconds(0)};
    ASSERT_TRUE(history.record(record));
    // The text is compared byte for byte: key order, escaped slashes and no white space. Times
    // count seconds from the start of 2001 in UTC, so the Unix epoch is stored as -978307200.
    EXPECT_EQ(readFile(historyPath()),
              QByteArray(R"([{"fileURL":"file:\/\/\/tmp\/a%20b.png","kind":"still","pixelWidth":10,)"
                         R"("pixelHeight":20,"capturedAt":-978307200}])"));
    // Hidden files are listed too, so a temporary file left over from writing would be noticed.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{"capture-history.json"});

    struct Case {
        QDateTime capturedAt;
        QByteArray text;
    };
    // Milliseconds appear only when there are any, and times before 2001 are negative. The last
    // case is 1,700,000,000.123 - 978,307,200 = 721,692,800.123.
    const Case times[] = {
        {QDateTime(QDate(2001, 1, 1), QTime(0, 1), Qt::UTC), "60"},
        {QDateTime(QDate(2001, 1, 1), QTime(0, 1, 0, 500), Qt::UTC), "60.5"},
        {QDateTime(QDate(2000, 12, 31), QTime(23, 59, 59, 999), Qt::UTC), "-0.001"},
        {unixSeconds(1'700'000'000).addMSecs(123), "721692800.123"},
    };
    for (const Case& c : times) {
        SCOPED_TRACE(c.text.toStdString());
        // The height is 2^53 + 1, which a double would round to 9007199254740992, so it has to be
        // written as an integer.
        ASSERT_TRUE(history.save({CaptureRecord{QUrl::fromLocalFile("/x"), CaptureRecordKind::scrolling, 1,
                                                (qint64(1) << 53) + 1, c.capturedAt}}));
        EXPECT_EQ(readFile(historyPath()),
                  R"([{"fileURL":"file:\/\/\/x","kind":"scrolling","pixelWidth":1,"pixelHeight":9007199254740993,)"
                  R"("capturedAt":)" + c.text + "}]");
    }
    // Saving no records leaves a file with an empty list rather than removing it.
    ASSERT_TRUE(history.save({}));
    EXPECT_EQ(readFile(historyPath()), "[]");
}

TEST_F(CaptureHistoryStoreTest, RecordsReadBackEqual)
{
    // Characters that a URL must encode: a bare # would start a fragment, and a bare % would read
    // as an escape.
    const QString path = m_root.path() + QStringLiteral("/Grüße #1 100%.png");
    writeFile(path, "png");
    const CaptureRecord still = recordOf(path);
    // The big height and the odd milliseconds must survive both ways, so neither may be rounded
    // through a double or to whole seconds.
    const CaptureRecord scrolling{QUrl::fromLocalFile(captureFile(2)), CaptureRecordKind::scrolling, 1200,
                                  (qint64(1) << 53) + 1, unixSeconds(1'800'000'000).addMSecs(-7)};
    const CaptureHistoryStore history = store();
    ASSERT_TRUE(history.record(still));
    ASSERT_TRUE(history.record(scrolling));
    // The latest recorded comes first.
    EXPECT_EQ(history.load(), (std::vector<CaptureRecord>{scrolling, still}));
    EXPECT_EQ(history.mostRecent(), scrolling);
}

TEST_F(CaptureHistoryStoreTest, ReaderIsLenientAboutFormStrictAboutTypes)
{
    const QString file = captureFile(1);
    const QByteArray url = QUrl::fromLocalFile(file).toEncoded();
    // Keys in another order, slashes not escaped, an integral double, an extra key, white space.
    const QByteArray lenient = "[\n  {\"capturedAt\": 60.25, \"extra\": [1], \"pixelHeight\": 20.0, \"kind\": "
                               "\"scrolling\", \"pixelWidth\": 10, \"fileURL\": \"" + url + "\"}\n]\n";
    writeFile(historyPath(), lenient);
    const auto loaded = store().load();
    ASSERT_EQ(loaded.size(), 1u);
    // 60.25 s after the start of 2001 is one minute and 250 ms past midnight.
    EXPECT_EQ(loaded[0], (CaptureRecord{QUrl::fromLocalFile(file), CaptureRecordKind::scrolling, 10, 20,
                                        QDateTime(QDate(2001, 1, 1), QTime(0, 1, 0, 250), Qt::UTC)}));

    // The model for the bad cases below, each of which changes one thing in a copy of it.
    const QByteArray good = R"({"fileURL":")" + url + R"(","kind":"still","pixelWidth":1,"pixelHeight":2,"capturedAt":0})";
    EXPECT_EQ(readFile(historyPath()), lenient); // loading never writes
    // The control: the model loads by itself, so a failure below comes from what was added to it.
    writeFile(historyPath(), "[" + good + "]");
    ASSERT_EQ(store().load().size(), 1u);

    // Where a list is given, a valid record stands before the spoiled one, and still nothing may
    // load: one bad entry makes the whole file unreadable, rather than being skipped.
    const QByteArray unreadable[] = {
        "{}",
        "garbage",
        "",
        "[" + good + "," + QByteArray(good).replace("still", "video") + "]",
        "[" + good + "," + QByteArray(good).replace(R"("kind":"still",)", "") + "]",
        "[" + good + "," + QByteArray(good).replace(R"("pixelWidth":1)", R"("pixelWidth":"1")") + "]",
        "[" + good + "," + QByteArray(good).replace(R"("pixelWidth":1)", R"("pixelWidth":1.5)") + "]",
        "[" + good + "," + QByteArray(good).replace(R"("pixelWidth":1)", R"("pixelWidth":1e30)") + "]",
        "[" + good + "," + QByteArray(good).replace(R"("capturedAt":0)", R"("capturedAt":"0")") + "]",
        "[" + good + "," + QByteArray(good).replace(R"("capturedAt":0)", R"("capturedAt":1e300)") + "]",
        "[" + good + "," + QByteArray(good).replace(url, "not a url") + "]",
        "[" + good + "," + QByteArray(good).replace(url, "") + "]",
        "[" + good + ",3]",
    };
    for (const QByteArray& bytes : unreadable) {
        SCOPED_TRACE(bytes.toStdString());
        writeFile(historyPath(), bytes);
        EXPECT_TRUE(store().load().empty());
        EXPECT_EQ(store().mostRecent(), std::nullopt);
    }
}

TEST_F(CaptureHistoryStoreTest, KeepsTheNewestFifty)
{
    const CaptureHistoryStore history = store();
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(history.record(recordOf(captureFile(i), 1'700'000'000 + i)));
    }
    const auto loaded = history.load();
    ASSERT_EQ(loaded.size(), 50u);
    // Sixty went in, numbered 0 to 59, and the oldest ten fell off the end, which leaves 59 down
    // to 10.
    EXPECT_EQ(loaded.front().fileURL.fileName(), QStringLiteral("capture 59.png"));
    EXPECT_EQ(loaded.back().fileURL.fileName(), QStringLiteral("capture 10.png"));
    // Counted in the file itself: the surplus is dropped from disk, not just hidden when loading.
    EXPECT_EQ(storedFileURLs(historyPath()).size(), 50u);
}

TEST_F(CaptureHistoryStoreTest, FilterHidesWhatCannotBeOpenedButRecordingKeepsIt)
{
    const QString kept = captureFile(0);
    const QString deleted = captureFile(1);
    const QString unreadable = captureFile(2);
    const QString directory = m_root.path() + QStringLiteral("/a folder");
    QDir().mkpath(directory);
    const QString linkToFile = m_root.path() + QStringLiteral("/link.png");
    const QString linkToFolder = m_root.path() + QStringLiteral("/folder-link");
    const QString dangling = m_root.path() + QStringLiteral("/dangling.png");
    ASSERT_TRUE(QFile::link(kept, linkToFile));
    ASSERT_TRUE(QFile::link(directory, linkToFolder));
    ASSERT_TRUE(QFile::link(m_root.path() + QStringLiteral("/nothing.png"), dangling));
    ASSERT_TRUE(QFile::remove(deleted));

    // A file URL may name localhost as its host and still mean this machine; any other host means
    // a file elsewhere.
    QUrl localhost = QUrl::fromLocalFile(kept);
    localhost.setHost(QStringLiteral("LOCALHOST"));
    QUrl otherHost = QUrl::fromLocalFile(kept);
    otherHost.setHost(QStringLiteral("fileserver"));

    // Root may read anything, so the unreadable file is unreadable by injection.
    auto access = CaptureHistoryStore::FileAccess::system();
    // Compared in canonical form, since a temporary folder that lies behind a link has more than
    // one path.
    const QString unreadableResolved = QFileInfo(unreadable).canonicalFilePath();
    // The system function is copied into the lambda before the assignment replaces the member, so
    // the wrapper calls the original and not itself.
    access.isReadableRegularFile = [system = access.isReadableRegularFile, unreadableResolved](const QString& path) {
        return path != unreadableResolved && system(path);
    };
    const CaptureHistoryStore history = store(access);

    // The flag says whether load may show the record. A link to a file passes, while a link to a
    // folder or to nothing does not.
    const std::vector<std::pair<QUrl, bool>> cases{
        {QUrl::fromLocalFile(kept), true},
        {localhost, true},
        {QUrl::fromLocalFile(linkToFile), true},
        {otherHost, false},
        {QUrl::fromLocalFile(deleted), false},
        {QUrl::fromLocalFile(unreadable), false},
        {QUrl::fromLocalFile(directory), false},
        {QUrl::fromLocalFile(linkToFolder), false},
        {QUrl::fromLocalFile(dangling), false},
        {QUrl(QStringLiteral("https://example.com/a.png")), false},
    };
    std::vector<CaptureRecord> records;
    std::vector<CaptureRecord> expected;
    for (const auto& [url, passes] : cases) {
        // All the records get the same time, so their order can come only from the order of
        // recording.
        CaptureRecord record = recordOf({});
        record.fileURL = url;
        records.push_back(record);
        if (passes) {
            expected.push_back(record);
        }
    }
    // Each new record goes to the front, so recording backwards leaves the file in the order of
    // cases and load can be compared with expected directly.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        ASSERT_TRUE(history.record(*it));
    }
    EXPECT_EQ(history.load(), expected);
    // All ten are still stored: recording rewrites the list without applying the filter.
    EXPECT_EQ(storedFileURLs(historyPath()).size(), cases.size());

    // A record whose file comes back shows again.
    writeFile(deleted, "png");
    EXPECT_EQ(history.load().size(), expected.size() + 1);
}

TEST_F(CaptureHistoryStoreTest, LimitedLoadsStopEarly)
{
    const CaptureHistoryStore history = store();
    std::vector<QString> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back(captureFile(i));
        ASSERT_TRUE(history.record(recordOf(files.back(), i)));
    }
    // The two newest files go, so a limited load has to pass over them and still fill its quota
    // from older records.
    ASSERT_TRUE(QFile::remove(files[7]));
    ASSERT_TRUE(QFile::remove(files[6]));

    std::vector<QString> queried;
    auto access = CaptureHistoryStore::FileAccess::system();
    int reads = 0;
    // Counts how often the history file is read.
    access.readAll = [&reads, system = access.readAll](const QString& path) {
        ++reads;
        return system(path);
    };
    // Notes which captures are asked about, and in what order.
    access.isReadableRegularFile = [&queried, system = access.isReadableRegularFile](const QString& path) {
        queried.push_back(QFileInfo(path).fileName());
        return system(path);
    };
    const CaptureHistoryStore counted = store(access);

    EXPECT_TRUE(counted.load(0).empty());
    EXPECT_TRUE(counted.load(-3).empty());
    // A limit of zero or less is answered without opening the history at all.
    EXPECT_EQ(reads, 0);

    const auto three = counted.load(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].fileURL.fileName(), QStringLiteral("capture 5.png"));
    EXPECT_EQ(three[2].fileURL.fileName(), QStringLiteral("capture 3.png"));
    // The deleted 7 and 6 are turned away before this question is asked, and 2, 1 and 0 are not
    // reached because three hits were enough.
    EXPECT_EQ(queried, (std::vector<QString>{"capture 5.png", "capture 4.png", "capture 3.png"}));

    queried.clear();
    EXPECT_EQ(counted.mostRecent()->fileURL.fileName(), QStringLiteral("capture 5.png"));
    // One hit is enough for the most recent record, so the check runs once.
    EXPECT_EQ(queried.size(), 1u);
    // A limit above the number available gives all that pass: eight recorded less two deleted.
    EXPECT_EQ(counted.load(100).size(), 6u);
}

TEST_F(CaptureHistoryStoreTest, UnreadableFileIsKeptAsideBeforeARecordReplacesIt)
{
    const QString file = captureFile(0);
    const QByteArray undecodable[] = {"{}", "garbage", R"([{"fileURL":"file:\/\/\/x","kind":"video"}])"};
    // The first file kept takes the plain name; later ones are numbered from 2 so that they do not
    // overwrite it.
    const QString asideNames[] = {asidePath(), asidePath() + "-2", asidePath() + "-3"};
    for (std::size_t i = 0; i < std::size(undecodable); ++i) {
        SCOPED_TRACE(undecodable[i].toStdString());
        writeFile(historyPath(), undecodable[i]);
        // Started anew in each pass, so it holds just the lines of this pass.
        KestrunePlatform::SystemLog::Capture log;
        ASSERT_TRUE(store().record(recordOf(file)));
        // The new history starts with this one record; nothing is salvaged from the unreadable
        // file.
        EXPECT_EQ(store().load(), std::vector<CaptureRecord>{recordOf(file)});
        EXPECT_EQ(log.lines(), QStringList{keptAsideLinePrefix + QFileInfo(asideNames[i]).fileName()});
    }
    // Every unreadable file kept aside survives, each under its own name.
    for (std::size_t i = 0; i < std::size(undecodable); ++i) {
        EXPECT_EQ(readFile(asideNames[i]), undecodable[i]);
    }
    // Clears the names so that the check below can tell whether a new file was put aside.
    for (const QString& name : asideNames) {
        ASSERT_TRUE(QFile::remove(name));
    }

    // An empty list is a readable file: nothing to keep aside.
    writeFile(historyPath(), "[]");
    KestrunePlatform::SystemLog::Capture log;
    ASSERT_TRUE(store().record(recordOf(file)));
    EXPECT_FALSE(QFileInfo::exists(asidePath()));
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(CaptureHistoryStoreTest, FileThatCannotBeReadIsKeptAsideToo)
{
    const QString file = captureFile(0);
    writeFile(historyPath(), "[\"records this process may not read\"]");
    auto access = CaptureHistoryStore::FileAccess::system();
    const QString history = historyPath();
    // Fails for the history alone and passes other paths on. No value means the read failed, which
    // is different from an empty file.
    access.readAll = [history, system = access.readAll](const QString& path) -> std::optional<QByteArray> {
        if (path == history) {
            return std::nullopt;
        }
        return system(path);
    };
    EXPECT_TRUE(store(access).load().empty());
    // Pruning an unreadable history reports success and leaves it where it is; moving it aside is
    // left to recording.
    EXPECT_TRUE(store(access).prune());
    EXPECT_EQ(readFile(historyPath()), "[\"records this process may not read\"]");

    KestrunePlatform::SystemLog::Capture log;
    ASSERT_TRUE(store(access).record(recordOf(file)));
    // The content arrives unchanged, so moving it aside did not depend on being able to read it.
    EXPECT_EQ(readFile(asidePath()), "[\"records this process may not read\"]");
    EXPECT_EQ(store().load(), std::vector<CaptureRecord>{recordOf(file)});
    EXPECT_TRUE(log.contains(keptAsideLine));
}

TEST_F(CaptureHistoryStoreTest, AFifoInPlaceOfTheHistoryIsNeverWaitedOn)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    // Opening a FIFO for reading normally waits until someone opens it for writing, so a plain
    // open here would hang the caller.
    ASSERT_TRUE(KestruneTest::makeFifo(historyPath()));
    // Starts with a record in it, so the empty result below proves that load returned and gave
    // nothing.
    std::vector<CaptureRecord> loaded{recordOf(captureFile(0))};
    EXPECT_TRUE(KestruneTest::returnsWithoutAWriter(historyPath(), [&] { loaded = store().load(); }));
    EXPECT_TRUE(loaded.empty());
    // Recording keeps the FIFO aside like any unreadable history and writes a fresh one.
    bool recorded = false;
    EXPECT_TRUE(KestruneTest::returnsWithoutAWriter(historyPath(), [&] { recorded = store().record(recordOf(captureFile(0))); }));
    EXPECT_TRUE(recorded);
    EXPECT_EQ(store().load(), std::vector<CaptureRecord>{recordOf(captureFile(0))});
}

TEST_F(CaptureHistoryStoreTest, AFileFarLargerThanFiftyRecordsIsRefusedUnreadLoggedOnceAndKeptAside)
{
    // Fifty records of the longest path Linux allows (4,096 bytes, each percent-encoded) stay far
    // under the limit.
    const CaptureRecord longest{QUrl::fromLocalFile(QLatin1Char('/') + QString(2047, QChar(0x00e9))),
                                CaptureRecordKind::scrolling, qint64(1) << 40, qint64(1) << 40, unixSeconds(-978307200)};
    // Each é takes two bytes in UTF-8, so the path has 1 + 2 × 2047 = 4095 bytes, and each encoded
    // byte becomes three characters in the URL.
    ASSERT_TRUE(store().save(std::vector<CaptureRecord>(std::size_t(CaptureHistoryStore::limit), longest)));
    // The factor leaves room: a full history of the longest paths must stay below a quarter of the
    // limit.
    EXPECT_LT(QFileInfo(historyPath()).size() * 4, CaptureHistoryStore::maximumFileBytes);

    // One byte over the limit, valid JSON all the same: not parsed.
    QByteArray oversized = readFile(historyPath());
    // The blanks go in just after the opening bracket and bring the size to exactly one byte over.
    // The JSON stays valid, so size is the only ground for refusing it.
    oversized.insert(1, QByteArray(CaptureHistoryStore::maximumFileBytes + 1 - oversized.size(), ' '));
    writeFile(historyPath(), oversized);
    const QString refusedLine = QStringLiteral("Kestrune history: capture-history.json is larger than %1 bytes, refused as unreadable")
                                    .arg(CaptureHistoryStore::maximumFileBytes);
    {
        KestrunePlatform::SystemLog::Capture log;
        EXPECT_TRUE(store().load().empty());
        EXPECT_TRUE(store().load().empty());
        // Two separate stores loaded the file, yet there is one line, so what was already logged
        // is remembered beyond a single store.
        EXPECT_EQ(log.lines(), QStringList{refusedLine});
    }
    KestrunePlatform::SystemLog::Capture log;
    EXPECT_TRUE(store().record(recordOf(captureFile(0))));
    // Looks for this line among the others and leaves open whether the refusal is logged again.
    EXPECT_TRUE(log.contains(keptAsideLine));
    EXPECT_EQ(readFile(asidePath()), oversized);
    EXPECT_EQ(store().load(), std::vector<CaptureRecord>{recordOf(captureFile(0))});
}

TEST_F(CaptureHistoryStoreTest, NothingRecordedWhenTheUnreadableFileCannotBeKept)
{
    writeFile(historyPath(), "garbage");
    auto access = CaptureHistoryStore::FileAccess::system();
    // Stands in for a disk that cannot rename: the move returns an error instead of a name.
    access.moveAside = [](const QString&, const QString&) -> std::expected<QString, QString> {
        return std::unexpected(QStringLiteral("Read-only file system"));
    };
    KestrunePlatform::SystemLog::Capture log;
    // Recording has to give up here, because writing the new list would destroy the only copy of
    // the old one.
    EXPECT_FALSE(store(access).record(recordOf(captureFile(0))));
    EXPECT_EQ(readFile(historyPath()), "garbage");
    // The whole log is compared: one line, without the reason given by the failed move.
    EXPECT_EQ(log.lines(),
              QStringList{"Kestrune history: could not keep the unreadable capture-history.json aside, nothing recorded"});
}

TEST_F(CaptureHistoryStoreTest, Pruning)
{
    const CaptureHistoryStore history = store();
    // Nothing to prune counts as success, and it must not create a file.
    EXPECT_TRUE(history.prune()); // no file
    EXPECT_FALSE(QFileInfo::exists(historyPath()));

    std::vector<CaptureRecord> records;
    for (int i = 0; i < 55; ++i) {
        // None of these captures exists, yet fifty remain after pruning: it counts stored records
        // and does not look for their files.
        records.push_back(recordOf(QStringLiteral("/captures/%1.png").arg(i), i));
    }
    ASSERT_TRUE(history.save(records));
    EXPECT_TRUE(history.prune());
    const auto urls = storedFileURLs(historyPath());
    ASSERT_EQ(urls.size(), 50u);
    // Times rise with the index, so record 0 is the oldest and still stays. Position in the list
    // decides what is cut, not the time.
    EXPECT_EQ(urls.front(), QStringLiteral("file:///captures/0.png"));
    EXPECT_EQ(urls.back(), QStringLiteral("file:///captures/49.png"));

    // At most 50 records, or an unreadable file: nothing is written.
    const QByteArray pretty = QJsonDocument::fromJson(readFile(historyPath())).toJson(QJsonDocument::Indented);
    // The indented text holds the same records in a form the store does not write, so even a
    // rewrite with equal content would change the bytes.
    for (const QByteArray& bytes : {pretty, QByteArray("garbage")}) {
        writeFile(historyPath(), bytes);
        EXPECT_TRUE(history.prune());
        EXPECT_EQ(readFile(historyPath()), bytes);
    }
    // Pruning the damaged file did not put it aside either.
    EXPECT_FALSE(QFileInfo::exists(asidePath()));
}

TEST_F(CaptureHistoryStoreTest, FailedWritesReportFalseAndChangeNothing)
{
    // The history folder's place is taken by a file: nothing can be created there.
    writeFile(folder(), "not a folder");
    EXPECT_FALSE(store().record(recordOf(captureFile(0))));
    // Even an empty list fails, because the folder for it cannot be made.
    EXPECT_FALSE(store().save({}));
    EXPECT_EQ(readFile(folder()), "not a folder");

    // Records that could not be read back are refused, so they cannot spoil the whole file.
    const CaptureHistoryStore history(QUrl::fromLocalFile(m_root.path() + QStringLiteral("/other")));
    // One good record first, so the bytes compared below are those of a real history.
    ASSERT_TRUE(history.record(recordOf(captureFile(1))));
    const QByteArray before = readFile(history.fileURL().toLocalFile());
    CaptureRecord noDate = recordOf(captureFile(2));
    noDate.capturedAt = QDateTime();
    CaptureRecord farFuture = recordOf(captureFile(2));
    // A valid date for Qt, but too far away for the store to accept.
    farFuture.capturedAt = QDateTime(QDate(200000, 1, 1), QTime(0, 0), Qt::UTC);
    CaptureRecord noURL = recordOf(captureFile(2));
    noURL.fileURL = QUrl();
    for (const CaptureRecord& bad : {noDate, farFuture, noURL}) {
        // The refusal must come before the file is touched. Once written, one such record would
        // make the whole list unreadable, as a single bad entry does when loading.
        EXPECT_FALSE(history.record(bad));
        EXPECT_EQ(readFile(history.fileURL().toLocalFile()), before);
    }
    EXPECT_EQ(history.load().size(), 1u);

    // A folder that is not a local one.
    EXPECT_FALSE(CaptureHistoryStore(QUrl(QStringLiteral("https://example.com/history"))).record(recordOf("/x")));
    // Without a local folder, loading finds nothing and recording reports failure; neither one
    // stops the program.
    EXPECT_TRUE(CaptureHistoryStore(QUrl(QStringLiteral("https://example.com/history"))).load().empty());
}

TEST(CaptureRecordKindTest, RawValues)
{
    EXPECT_EQ(rawValue(CaptureRecordKind::scrolling), QStringLiteral("scrolling"));
    EXPECT_EQ(fromRawValue<CaptureRecordKind>(u"still"), CaptureRecordKind::still);
    // Letter case matters here as well, so a file that says "Still" would not decode.
    EXPECT_EQ(fromRawValue<CaptureRecordKind>(u"Still"), std::nullopt);
}

} // namespace KestruneKit
