#pragma once

#include <QString>

#include <memory>

namespace quorvell {

// Where the application keeps its files. Replaceable at run time (the
// alternate profile space answers sub-folders of the main space's folders).
class PathProvider {
public:
    virtual ~PathProvider() = default;
    virtual QString applicationSupportDirectory() const = 0;
    virtual QString applicationDocumentsDirectory() const = 0;
    virtual QString applicationCacheDirectory() const = 0;
    virtual QString temporaryDirectory() const = 0;
};

// The platform's standard locations for this user (XDG on Linux).
class StandardPathProvider final : public PathProvider {
public:
    QString applicationSupportDirectory() const override;
    QString applicationDocumentsDirectory() const override;
    QString applicationCacheDirectory() const override;
    QString temporaryDirectory() const override;
};

// Every folder under one root (tests, portable runs).
class RootedPathProvider final : public PathProvider {
public:
    explicit RootedPathProvider(QString root)
        : _root(std::move(root))
    {
    }
    QString applicationSupportDirectory() const override { return _root + QStringLiteral("/support"); }
    QString applicationDocumentsDirectory() const override { return _root + QStringLiteral("/documents"); }
    QString applicationCacheDirectory() const override { return _root + QStringLiteral("/cache"); }
    QString temporaryDirectory() const override { return _root + QStringLiteral("/tmp"); }

private:
    QString _root;
};

} // namespace quorvell
