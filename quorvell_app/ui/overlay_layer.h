#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace quorvell {

// The layer above a top-level window's content where snackbars, menus,
// toasts and effects live. Entries are widgets of the window kept above
// everything else in z order (higher z on top, equal z in insertion order),
// re-raised when content is added later. A pass-through entry draws but
// never takes the pointer: clicks fall through to what is beneath.
class OverlayLayer : public QObject {
    Q_OBJECT
public:
    // The layer of widget's top-level window, made on first use.
    static OverlayLayer* of(QWidget* widget);

    // Shows entry in the layer. fillWindow: kept the window's size (effects,
    // barriers); otherwise the entry keeps the geometry its owner gives it.
    void insert(QWidget* entry, int z, bool passThrough = false, bool fillWindow = false);
    // Takes the entry out of the layer and deletes it.
    void remove(QWidget* entry);
    // Bottom to top.
    QList<QWidget*> entries() const;
    // The top-most entry that takes the pointer at pos (window coordinates),
    // or nullptr when the pointer reaches the content there.
    QWidget* entryAt(const QPoint& pos) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit OverlayLayer(QWidget* window);
    struct Entry {
        QPointer<QWidget> widget;
        int z;
        bool passThrough;
        bool fillWindow;
        uint64_t order;
    };
    void _restack();

    QWidget* _window;
    std::vector<Entry> _entries;
    uint64_t _next = 0;
    bool _restacking = false;
};

} // namespace quorvell
