// The floor the application's start is measured against: a bare Qt Widgets
// window that says when its first frame was painted and then idles until it
// is ended.
#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <cstdio>

namespace {

class BareWindow final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(0xFF1A1B1E));
        if (!_painted) {
            _painted = true;
            // On the next turn, once the frame has been flushed, as the
            // application reports its own.
            QMetaObject::invokeMethod(
                this, [] { std::fputs("event=startup.first_paint\n", stderr); }, Qt::QueuedConnection);
        }
    }

private:
    bool _painted = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    BareWindow window;
    window.resize(1000, 700);
    window.show();
    return app.exec();
}
