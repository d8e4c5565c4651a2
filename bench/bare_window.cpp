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
    // The size the program opens its window at when it has none saved
    // (WindowOptions' default): painting and holding a smaller window would
    // flatter the floor.
    window.resize(1440, 920);
    window.show();
    return app.exec();
}
