#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace quorvell {

class AppLocalizations;
class DialogRoute;

struct ShortcutRow {
    QString keys; // tokens separated by single blanks
    QString label;
};
struct ShortcutGroup {
    QString header;
    QList<ShortcutRow> rows;
};

// The three groups of the help, in order, in the catalogue's language.
QList<ShortcutGroup> shortcutGroups(const AppLocalizations& texts);
// The chips of a keys text: one per token, with the design's Command and
// Control as Ctrl, Option as Alt and the shift arrow as Shift.
QStringList keyCapTokens(const QString& keys);

// Every group: a small upper-case header, then label and key caps per row.
class ShortcutsList : public QWidget {
    Q_OBJECT
public:
    explicit ShortcutsList(QList<ShortcutGroup> groups, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    const QList<ShortcutGroup>& groups() const { return _groups; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _layout(QPainter* painter, double width) const; // paints when given a painter
    QList<ShortcutGroup> _groups;
};

// The shortcuts dialog over the window of context; null without a catalogue.
DialogRoute* showShortcutsHelp(QWidget* context);

} // namespace quorvell
