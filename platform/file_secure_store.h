#pragma once

#include "platform/secure_store.h"

namespace velm::platform {

// Secrets in one JSON file readable by its owner only (0600), for machines without a
// keychain; chosen only when VELM_SECURE_STORE=file asks for it. Every change rewrites the
// file atomically under an exclusive lock on "<path>.lock", so processes sharing the file
// neither lose each other's entries nor read a half-written file.
class FileSecureStore final : public SecureStore {
public:
    explicit FileSecureStore(QString path);
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<QStringList> keys() override;

    const QString& path() const { return path_; }

private:
    void change(const QString& key, const std::optional<QString>& value);
    QString path_;
    std::mutex mutex_;
};

}  // namespace velm::platform
