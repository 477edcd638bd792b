#include "platform/sound/SoundPlayer.h"

#include "platform/audio/SoundOutput.h"

#include <alsa/error.h>
#include <canberra.h>

#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace KestrunePlatform {

namespace {

// libcanberra plays through ALSA when no sound server runs, and alsa-lib prints its own errors
// ("ALSA lib pcm.c:…: Unknown PCM default" on a machine without a sound card) straight to standard
// error, which is our log. A sound that cannot play is reported once by its caller, with the
// status libcanberra returns, so alsa-lib's lines are dropped.
void dropAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Without a sound server libcanberra falls back to ALSA, whose default device on a desktop is the
// sound server's own plugin; its error ("File or data not found") then names neither the server
// nor the cause. A sound whose file is there asks the server itself whether it is there.
bool soundServerAnswers()
{
    return SoundOutput::open(QStringLiteral("Kestrune sound check")).has_value();
}

// One libcanberra context for the process; sounds are files it plays by name.
class CanberraSoundPlayer final : public SoundPlayer {
public:
    ~CanberraSoundPlayer() override
    {
        if (m_context != nullptr) {
            ca_context_destroy(m_context);
        }
    }

    std::expected<SoundID, int> registerSound(const QString& path) override
    {
        QMutexLocker lock(&m_mutex);
        if (m_context == nullptr) {
            snd_lib_error_set_handler(&dropAlsaError);
            ca_context* context = nullptr;
            if (const int status = ca_context_create(&context); status != CA_SUCCESS) {
                return std::unexpected(status);
            }
            ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Kestrune", CA_PROP_APPLICATION_ID,
                                    "org.kestrune.Kestrune", nullptr);
            if (const int status = ca_context_open(context); status != CA_SUCCESS) {
                ca_context_destroy(context);
                return std::unexpected(status);
            }
            m_context = context;
        }
        const SoundID id = ++m_lastID;
        m_paths.insert(id, path.toUtf8());
        return id;
    }

    int play(SoundID sound, std::function<void()> completion) override
    {
        QMutexLocker lock(&m_mutex);
        if (m_context == nullptr || !m_paths.contains(sound)) {
            return CA_ERROR_STATE;
        }
        ca_proplist* properties = nullptr;
        if (const int status = ca_proplist_create(&properties); status != CA_SUCCESS) {
            return status;
        }
        ca_proplist_sets(properties, CA_PROP_MEDIA_FILENAME, m_paths.value(sound).constData());
        ca_proplist_sets(properties, CA_PROP_EVENT_DESCRIPTION, "Screenshot taken");
        ca_proplist_sets(properties, CA_PROP_CANBERRA_CACHE_CONTROL, "permanent");
        auto* done = new std::function<void()>(std::move(completion));
        const int status = ca_context_play_full(m_context, 0, properties, &CanberraSoundPlayer::finished, done);
        ca_proplist_destroy(properties);
        if (status != CA_SUCCESS) {
            delete done; // libcanberra calls back only for sounds that started
            if (QFileInfo(QString::fromUtf8(m_paths.value(sound))).isReadable() && !soundServerAnswers()) {
                return noSoundServer;
            }
        }
        return status;
    }

    QString describe(int status) const override
    {
        if (status == noSoundServer) {
            return QStringLiteral("no sound server answered");
        }
        return QString::fromUtf8(ca_strerror(status));
    }

private:
    static void finished(ca_context*, uint32_t, int, void* userdata)
    {
        auto* done = static_cast<std::function<void()>*>(userdata);
        if (*done) {
            (*done)();
        }
        delete done;
    }

    QMutex m_mutex;
    ca_context* m_context = nullptr;
    SoundID m_lastID = 0;
    QHash<SoundID, QByteArray> m_paths;
};

} // namespace

std::shared_ptr<SoundPlayer> SoundPlayer::standard()
{
    static const std::shared_ptr<SoundPlayer> player = std::make_shared<CanberraSoundPlayer>();
    return player;
}

} // namespace KestrunePlatform
