#pragma once

// Movies made with the ffmpeg command-line tool and read back with ffmpeg and ffprobe, which
// share no code path with the movie editing under test beyond the FFmpeg libraries themselves.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace KestruneKit::MovieFixtures {

inline QByteArray runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(120000);
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

struct MovieRecipe {
    double seconds = 3;
    int framesPerSecond = 60;
    int keyFrameInterval = 45;
    int bFrames = 0;
    // One sine tone per sound track: {frequency, channels, peak level on every channel}.
    struct Tone {
        int frequency;
        int channels;
        double peak;
    };
    std::vector<Tone> tones = {{440, 2, 0.5}};
    bool picture = true;
    // Degrees the picture is shown turned by (the track's display matrix).
    int rotation = 0;
};

// A QuickTime movie of a moving test pattern with H.264 video and one AAC track per tone.
inline void makeMovie(const QString& path, const MovieRecipe& recipe)
{
    QStringList arguments{"-v", "error", "-y"};
    int inputs = 0;
    if (recipe.picture) {
        arguments << "-f" << "lavfi" << "-i"
                  << QStringLiteral("testsrc2=size=160x120:rate=%1").arg(recipe.framesPerSecond);
        ++inputs;
    }
    for (const auto& tone : recipe.tones) {
        // The tone at full level on every channel (the default upmix would lower it by 3 dB).
        const QString channels = tone.channels == 1 ? "" : ",pan=stereo|c0=c0|c1=c0";
        arguments << "-f" << "lavfi" << "-i"
                  << QStringLiteral("sine=frequency=%1:sample_rate=48000,volume=%2%3")
                         .arg(tone.frequency)
                         .arg(tone.peak * 8) // the generator's sine peaks at 1/8
                         .arg(channels);
        ++inputs;
    }
    for (int input = 0; input < inputs; ++input) {
        arguments << "-map" << QString::number(input);
    }
    arguments << "-t" << QString::number(recipe.seconds);
    if (recipe.picture) {
        arguments << "-c:v" << "libx264" << "-pix_fmt" << "yuv420p" << "-g" << QString::number(recipe.keyFrameInterval)
                  << "-bf" << QString::number(recipe.bFrames);
    }
    if (recipe.rotation == 0) {
        arguments << "-c:a" << "aac" << "-b:a" << "128k" << path;
        runTool("ffmpeg", arguments);
        return;
    }
    // The encoder drops the turn; a copy of the encoded movie keeps it.
    const QString unturned = path + ".unturned.mov";
    arguments << "-c:a" << "aac" << "-b:a" << "128k" << unturned;
    runTool("ffmpeg", arguments);
    runTool("ffmpeg", {"-v", "error", "-y", "-i", unturned, "-map", "0", "-c", "copy", "-metadata:s:v:0",
                       QStringLiteral("rotate=%1").arg(recipe.rotation), path});
    QFile::remove(unturned);
}

// A movie made once for all test processes of this build, in the tests' working folder; `name`
// must stand for one recipe only.
inline QString cachedMovie(const QString& name, const MovieRecipe& recipe)
{
    QDir folder(QDir::current().filePath("movie-fixtures"));
    folder.mkpath(".");
    const QString path = folder.filePath(name);
    if (!QFile::exists(path)) {
        QTemporaryDir scratch(folder.filePath("making-XXXXXX"));
        const QString made = scratch.filePath(name);
        makeMovie(made, recipe);
        // Another process may have made it meanwhile; rename never replaces.
        QFile::rename(made, path);
    }
    return path;
}

// The MD5 of every decoded picture, in presentation order.
inline QStringList pictureHashes(const QString& path)
{
    const QByteArray out = runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"});
    QStringList hashes;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty() || line.startsWith('#')) {
            continue;
        }
        hashes << QString::fromLatin1(line.split(',').last().trimmed());
    }
    return hashes;
}

// The MD5 of every stored packet of the first picture track, copied without decoding.
inline QStringList picturePacketHashes(const QString& path)
{
    const QByteArray out =
        runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-c", "copy", "-f", "framemd5", "-"});
    QStringList hashes;
    for (const QByteArray& line : out.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#')) {
            hashes << QString::fromLatin1(line.split(',').last().trimmed());
        }
    }
    return hashes;
}

// ffprobe's view of the streams and the format.
inline QJsonObject probe(const QString& path)
{
    return QJsonDocument::fromJson(runTool("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", path}))
        .object();
}

inline QJsonArray streamsOfType(const QJsonObject& probed, const QString& type)
{
    QJsonArray matching;
    for (const QJsonValue& stream : probed["streams"].toArray()) {
        if (stream["codec_type"].toString() == type) {
            matching.append(stream);
        }
    }
    return matching;
}

inline QByteArray fileHash(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// The names in a folder that begin with ".kestrune-".
inline QStringList hiddenLeftovers(const QString& folder)
{
    return QDir(folder).entryList({".kestrune-*"}, QDir::Files | QDir::Hidden | QDir::System);
}

// Points HOME and XDG_DATA_HOME at a temporary folder while alive, so the Trash that files are
// moved to during a test is the test's own.
class PrivateHome {
public:
    PrivateHome()
        : m_home(qgetenv("HOME")), m_data(qgetenv("XDG_DATA_HOME")), m_hadData(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
    {
        qputenv("HOME", QFile::encodeName(m_folder.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_folder.path() + "/.local/share"));
    }
    ~PrivateHome()
    {
        qputenv("HOME", m_home);
        if (m_hadData) {
            qputenv("XDG_DATA_HOME", m_data);
        } else {
            qunsetenv("XDG_DATA_HOME");
        }
    }
    QString trash() const { return m_folder.path() + "/.local/share/Trash"; }

private:
    QTemporaryDir m_folder;
    QByteArray m_home;
    QByteArray m_data;
    bool m_hadData;
};

} // namespace KestruneKit::MovieFixtures
