// The progress ring drawn into an image and sampled: which parts are blue.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QProgressBar>

#include <cmath>

#include "ProgressViews.h"
#include "UiSupport.h"
#include "WindowTestSupport.h"

namespace {

// Whether the ring is blue at the clock position `hour` (12 = top).
bool blueAt(const QImage& image, double hour, double radius)
{
    // The hour becomes an angle clockwise from twelve. For 3 o'clock it is 3/12·2π = π/2, so sin
    // is 1 and cos is 0, and the point lands at the right of the centre. Image y grows downward,
    // so the cosine term is subtracted.
    const double angle = hour / 12.0 * 2 * M_PI;  // clockwise from twelve
    const QPoint p(static_cast<int>(image.width() / 2.0 + radius * std::sin(angle)),
                   static_cast<int>(image.height() / 2.0 - radius * std::cos(angle)));
    // Each channel may differ from the progress blue by at most 11, which tolerates antialiasing
    // at the sampled pixel.
    const QColor c = image.pixelColor(p);
    const QColor blue = UiColors::progressBlue();
    return std::abs(c.red() - blue.red()) < 12 && std::abs(c.green() - blue.green()) < 12 &&
           std::abs(c.blue() - blue.blue()) < 12;
}

// The view is painted onto a transparent image of its own size, so any pixel the view leaves
// unpainted cannot match the blue.
QImage render(ProgressBarCircleView& view)
{
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    view.render(&image);
    return image;
}

// Each case lists clock positions and whether the ring is filled there. At 25% the arc must cover
// 1 and 2 o'clock but not 4, so it runs clockwise from twelve to three.
TEST(ProgressCircle, RingFillsClockwiseFromTwelve)
{
    struct Case {
        float percent;
        std::vector<std::pair<double, bool>> blue;  // clock position -> blue?
    };
    const std::vector<Case> cases = {
        {0, {{1, false}, {4, false}, {7, false}, {10, false}}},
        {25, {{1, true}, {2, true}, {4, false}, {7, false}, {10, false}}},
        {50, {{1, true}, {5, true}, {7, false}, {10, false}}},
        {100, {{1, true}, {4, true}, {7, true}, {10, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        // Two heights check that the ring's geometry scales with the widget's size rather than
        // using fixed pixels.
        for (int height : {200, 400}) {
            ProgressBarCircleView view;
            view.resize(height, height);
            view.setProgress(c.percent);
            const QImage image = render(view);
            // The ring lies between h/3.05 and h/2.5 from the centre.
            const double mid = (height / 3.05 + height / 2.5) / 2;
            for (const auto& [hour, blue] : c.blue)
                EXPECT_EQ(blueAt(image, hour, mid), blue) << "h=" << height << " at " << hour << " o'clock";
            // Inside the inner circle and outside the ring there is no blue.
            EXPECT_FALSE(blueAt(image, 1, height / 3.05 - 6));
            // These samples sit 6 px inside the inner edge and 6 px outside the outer edge, at 1
            // o'clock, where the ring is blue in every non-zero case.
            EXPECT_FALSE(blueAt(image, 1, height / 2.5 + 6));
        }
    }
    // The label font is checked once, on a default-constructed view.
    EXPECT_EQ(ProgressBarCircleView().textFont().pointSize(), 26);
}

TEST(ProgressHost, UpdatesReachTheCircleOnlyOnceItExists)
{
    CustomImageViewController host;
    host.show();
    host.updateProgress(40);  // before the circle: no effect
    QCoreApplication::processEvents();
    host.initProgressBarCircleView();
    ASSERT_NE(host.progressBarCircleView(), nullptr);
    // A progress of still 0 shows the earlier update was dropped rather than kept for later.
    EXPECT_EQ(host.progressBarCircleView()->progress(), 0.0f);
    // The update comes from another thread that is joined at once, and the test then waits for the
    // value to show up rather than reading it straight after the join.
    std::thread([&] { host.updateProgress(33.3f); }).join();
    ASSERT_TRUE(windowtest::waitFor([&] { return host.progressBarCircleView()->progress() > 33.0f; }));
    host.resetProgressBarCircle();
    ASSERT_TRUE(windowtest::waitFor([&] { return host.progressBarCircleView()->progress() == 0.0f; }));

    host.initProgressBarView();
    host.progressBarView()->progressBar()->setValue(60);
    // The reset is awaited, so it may take effect after the call returns.
    host.resetProgressBar();
    ASSERT_TRUE(windowtest::waitFor([&] { return host.progressBarView()->progressBar()->value() == 0; }));
    host.progressBarView()->resize(300, 80);
    // The inner custom view follows the bar view's size.
    EXPECT_EQ(host.progressBarView()->customView()->size(), QSize(300, 80));
}

}  // namespace
