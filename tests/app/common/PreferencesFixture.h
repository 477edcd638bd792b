/*
 * Isolates a test's settings on disk and gives raw and parsed access to them. SetUp keeps the old
 * XDG_CONFIG_HOME before replacing it, so that TearDown can put it back, and the temporary folder
 * lives as long as the fixture object. The readers open the file afresh on each call, so they see
 * what was written last.
 */
#pragma once

#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

// Points the XDG config folder at a fresh temporary folder, so the settings file starts empty.
class PreferencesFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_config.isValid());
        m_previous = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
    }

    void TearDown() override { qputenv("XDG_CONFIG_HOME", m_previous); }

    QString settingsPath() const { return m_config.path() + QStringLiteral("/Kestrune/settings.json"); }

    QByteArray settingsBytes() const
    {
        QFile file(settingsPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Broken JSON, a root that is no object and a missing file all read as an empty object.
    QJsonObject settings() const { return QJsonDocument::fromJson(settingsBytes()).object(); }

    // A failed open ends only this helper, not the calling test. The file closes on return, which
    // flushes the bytes for the next reader.
    void writeSettingsBytes(const QByteArray& bytes) const
    {
        QDir().mkpath(m_config.path() + QStringLiteral("/Kestrune"));
        QFile file(settingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    void writeSettings(const QJsonObject& object) const
    {
        writeSettingsBytes(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    int logCount(const QString& line) const { return static_cast<int>(m_log.lines().count(line)); }

    QTemporaryDir m_config;
    QByteArray m_previous;
    KestrunePlatform::SystemLog::Capture m_log;
};
