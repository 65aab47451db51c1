/*
 * Checks what an OpenGL trend renderer draws and which resources it keeps between updates. Tests
 * on the fixture need a current context: they hand over a snapshot and a plot rectangle, or label
 * sprites, then read pixels back from a framebuffer or inspect buffers, draw calls and the count
 * of rasterised labels. The later tests cover the sizing, caching and scissor rules as plain
 * calculations, so they need no context.
 */
#include "app/dashboard/FixedViewportTrendRenderer.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <memory>

#include "app/dashboard/TrendLabelTextures.hpp"
#include "tests/app/BuildPaths.hpp"
#include "tests/app/QtTestApplication.hpp"
#include "tests/app/dashboard/DriverAllocations.hpp"

namespace ordax {
namespace {

// An OpenGL 3.3 context on an offscreen surface with a framebuffer to read back.
class OffscreenGL {
  public:
    // Surface and context ask for the same format, since a context can be made current only on a
    // compatible surface. makeCurrent is tried only after create has succeeded.
    OffscreenGL() {
        QSurfaceFormat format;
        format.setVersion(3, 3);
        format.setProfile(QSurfaceFormat::CoreProfile);
        surface_.setFormat(format);
        surface_.create();
        context_.setFormat(format);
        ready_ = context_.create() && context_.makeCurrent(&surface_);
    }
    ~OffscreenGL() {
        if (ready_) {
            context_.doneCurrent();
        }
    }

    bool ready() const { return ready_; }

  private:
    QOffscreenSurface surface_;
    QOpenGLContext context_;
    bool ready_ = false;
};

class FixedViewportTrendRendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::hasRealDisplay() || !gl.ready()) {
            GTEST_SKIP() << "no OpenGL context on this display";
        }
        std::string error;
        renderer = FixedViewportTrendRenderer::create(&error);
        ASSERT_NE(renderer, nullptr) << error;
    }
    // The renderer is released while the context is still current, because OpenGL objects can be
    // deleted only then. After a skip the pointer is null and reset does nothing.
    void TearDown() override { renderer.reset(); }

    // Each call draws into a new framebuffer cleared to transparent, so an alpha of 0 afterwards
    // means that nothing was drawn there. The scale is 1, which makes points and pixels the same.
    // The image is read while the framebuffer still exists.
    QImage render(const FixedViewportTrendSnapshot& snapshot, const ViewRect& plot) {
        QOpenGLFramebufferObject framebuffer(300, 150);
        framebuffer.bind();
        QOpenGLContext::currentContext()->functions()->glClearColor(0, 0, 0, 0);
        QOpenGLContext::currentContext()->functions()->glClear(GL_COLOR_BUFFER_BIT);
        renderer->update(snapshot, plot);
        {
            test::DriverAllocationsIgnored drawing;
            renderer->draw(300, 150, 1);
        }
        QImage image = framebuffer.toImage();
        framebuffer.release();
        return image;
    }

    OffscreenGL gl;
    std::unique_ptr<FixedViewportTrendRenderer> renderer;
};

FixedViewportTrendSnapshot fixedSnapshot() {
    FixedViewportTrendSnapshot snapshot;
    // A minute with a second hidden on each side: the scissor leaves 1/60 of
    // the plot width out at both ends.
    snapshot.viewportDomain =
        FixedViewportTrendViewportDomain::make(dateFromReferenceSeconds(1000), 60, 1, 1);
    snapshot.xAxisTicks = {{dateFromReferenceSeconds(970), "a", 0.5}};
    snapshot.throttleBands = {{0.1F, 0.3F, TrendPalette::red.withAlpha(0.5F)}};
    FixedViewportTrendSeriesSnapshot line;
    line.color = {0, 0, 1, 1};
    line.lineWidthPixels = 4;
    line.segments = {{{-0.3F, 0.7F}, {1.3F, 0.7F}}};
    snapshot.series = {line};
    return snapshot;
}

TEST_F(FixedViewportTrendRendererTest, DrawsGridBandsAndSeriesOnlyInsideTheVisiblePlot) {
    // A hidden second of the 60 takes 240 / 60 = 4 points on each side, which gives 44 to 276.
    // Pixels 42 and 278 lie inside the plot but in those margins; 20 lies outside the plot
    // altogether.
    const ViewRect plot{40, 10, 240, 120};  // visible 44 ... 276
    const QImage image = render(fixedSnapshot(), plot);
    if (QDir().mkpath(test::screenshotFolder())) {
        image.save(test::screenshotFolder() + QStringLiteral("/trend-renderer.png"));
    }
    const int lineY = 10 + static_cast<int>(0.7 * 120);
    // The series line, blue, across the visible plot.
    EXPECT_GT(qBlue(image.pixel(160, lineY)), 200);
    EXPECT_GT(qAlpha(image.pixel(160, lineY)), 200);
    // Nothing outside the scissor: the line continues to x < 0 and > 1 in data.
    EXPECT_EQ(qAlpha(image.pixel(42, lineY)), 0);
    EXPECT_EQ(qAlpha(image.pixel(20, lineY)), 0);
    EXPECT_EQ(qAlpha(image.pixel(278, lineY)), 0);
    // The band tint between 0.1 and 0.3 of the width, clear of the line.
    const QRgb tint = image.pixel(40 + static_cast<int>(0.2 * 240), 40);
    // The sampled column is 40 + 48 = 88, inside the band from 64 to 112. Column 180 below lies
    // outside the band and 20 to the right of the tick at 160.
    EXPECT_GT(qRed(tint), qBlue(tint));
    EXPECT_GT(qAlpha(tint), 60);
    EXPECT_EQ(qAlpha(image.pixel(40 + static_cast<int>(0.5 * 240) + 20, 40)), 0);
    // The 100 grid line, 5/105 of the height below the top edge.
    const int gridY = 10 + static_cast<int>(5.0 / 105 * 120);
    // 10 + 5.7 is cut to row 15. The strongest alpha of rows 14 to 16 counts, since a thin line
    // may land a row to either side.
    int gridAlpha = 0;
    for (int y = gridY - 1; y <= gridY + 1; ++y) {
        gridAlpha = std::max(gridAlpha, qAlpha(image.pixel(200, y)));
    }
    EXPECT_GT(gridAlpha, 0);
}

// The surface swaps whatever a paint left in its buffer. A renderer that refused a second frame
// until the first was reported shown would have left that buffer undrawn and put it on screen.
TEST_F(FixedViewportTrendRendererTest, AFrameRightAfterAnotherStillDrawsTheWholePicture) {
    const ViewRect plot{40, 10, 240, 120};
    const int lineY = 10 + static_cast<int>(0.7 * 120);
    EXPECT_GT(qBlue(render(fixedSnapshot(), plot).pixel(160, lineY)), 200);
    EXPECT_GT(qBlue(render(fixedSnapshot(), plot).pixel(160, lineY)), 200);
}

TEST_F(FixedViewportTrendRendererTest, BuffersAreReusedAndNeverShrink) {
    FixedViewportTrendSnapshot snapshot = fixedSnapshot();
    std::vector<TrendPlotPoint> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back({static_cast<float>(i) / 40, i % 2 == 0 ? 0.2F : 0.8F});
    }
    snapshot.series[0].segments = {many};  // 39 steps: 234 vertices, 7,488 bytes
    renderer->update(snapshot, {40, 10, 240, 120});
    ASSERT_EQ(renderer->seriesBuffers().size(), 1U);
    EXPECT_EQ(renderer->seriesBuffers()[0].capacity, 7488U);
    const unsigned int buffer = renderer->seriesBuffers()[0].buffer;

    // An empty series gets no entry; the next one takes the old buffer.
    FixedViewportTrendSeriesSnapshot empty;
    // The empty series is skipped, so the second one becomes entry 0. Its two points make one step
    // of 6 vertices, 192 bytes, yet the buffer keeps its 7,488 bytes.
    snapshot.series = {empty, fixedSnapshot().series[0]};
    renderer->update(snapshot, {40, 10, 240, 120});
    ASSERT_EQ(renderer->seriesBuffers().size(), 1U);
    EXPECT_EQ(renderer->seriesBuffers()[0].buffer, buffer);
    EXPECT_EQ(renderer->seriesBuffers()[0].capacity, 7488U);
    EXPECT_EQ(renderer->seriesBuffers()[0].vertexCount, 6U);

    // No ticks: the grid still has its six horizontal lines, no axis ticks.
    snapshot.xAxisTicks.clear();
    snapshot.throttleBands.clear();
    renderer->update(snapshot, {40, 10, 240, 120});
    // Two vertices for each of the six lines. Parts without content report buffer 0.
    EXPECT_EQ(renderer->grid().vertexCount, 12U);
    EXPECT_EQ(renderer->axisTicks().buffer, 0U);
    EXPECT_EQ(renderer->throttleBands().buffer, 0U);
}

TEST_F(FixedViewportTrendRendererTest, LabelsDrawLiveLastAndRasteriseEachTextOnce) {
    const FixedViewportTrendLabelSprite first{"12:00", {10, 130, 30, 14}, 1};
    const FixedViewportTrendLabelSprite second{"12:01", {60, 130, 30, 14}, 0.5F};
    const FixedViewportTrendLabelSprite live{"12:02", {250, 130, 30, 14}, 1};
    // Each label takes 6 vertices, so the offsets go 0, 6, 12 in drawing order. The live label
    // comes last and so lies over any label it meets.
    renderer->updateXAxisLabelSprites({first, second}, live, 2.0);
    ASSERT_EQ(renderer->labelDrawCalls().size(), 3U);
    EXPECT_EQ(renderer->labelDrawCalls()[0].vertexOffset, 0U);
    EXPECT_EQ(renderer->labelDrawCalls()[1].vertexOffset, 6U);
    EXPECT_EQ(renderer->labelDrawCalls()[2].vertexOffset, 12U);
    EXPECT_EQ(renderer->labelDrawCalls()[2].texture,
              *renderer->labelTextureCache().find(
                  {"12:02", LabelTextureStyleKey::make(2.0, TrendPalette::secondaryLabel)}));
    EXPECT_EQ(renderer->rasterisedLabelCount(), 3U);

    renderer->updateXAxisLabelSprites({first, second}, live, 2.0);
    EXPECT_EQ(renderer->rasterisedLabelCount(), 3U);
    // A new backing scale is a new style: every label is drawn again.
    renderer->updateXAxisLabelSprites({first}, std::nullopt, 1.0);
    // Three from before plus "12:00" at the new scale.
    EXPECT_EQ(renderer->rasterisedLabelCount(), 4U);

    renderer->updateXAxisLabelSprites({}, std::nullopt, 1.0);
    EXPECT_TRUE(renderer->labelDrawCalls().empty());
    EXPECT_EQ(renderer->labelVertexBuffer().buffer, 0U);
}

TEST(TrendBufferGrowth, DoublesFromAFloorAndNeverShrinks) {
    const struct {
        std::size_t current;
        std::size_t vertices;
        std::size_t expected;
    } cases[] = {
        {0, 10, 4096}, {4096, 200, 8192}, {8192, 10, 8192}, {4096, 400, 12800}, {8192, 0, 0},
    };
    // Sizes are in bytes, 32 a vertex. 10 vertices need 320 and get the 4096 floor; 200 need 6400,
    // which doubling 4096 covers; 8192 stays for a need of 320; 400 need 12800, more than twice
    // 4096, and get exactly that. A need of nothing gives 0 even with 8192 in hand.
    for (const auto& c : cases) {
        EXPECT_EQ(TrendBuffers::reusableBufferCapacity(c.current, 32 * c.vertices), c.expected);
    }
}

TEST(TrendLabelCache, EvictsTheOldestFirstAndUseDoesNotProtect) {
    LabelTextureCache<int> cache;
    const LabelTextureStyleKey style =
        LabelTextureStyleKey::make(2.0, TrendPalette::secondaryLabel);
    // These 64 entries fill the cache, so each new text pushes out the front of the queue. Storing
    // "64" drops "0" in spite of the lookup, and storing "0" again drops "1" in spite of its new
    // value, which leaves "2" in front.
    for (int i = 0; i < 64; ++i) {
        cache.store({std::to_string(i), style}, i);
    }
    ASSERT_NE(cache.find({"0", style}), nullptr);  // used, still first in line
    cache.store({"1", style}, 100);                // stored again, keeps its place
    cache.store({"64", style}, 64);
    EXPECT_EQ(cache.size(), 64U);
    EXPECT_EQ(cache.find({"0", style}), nullptr);
    EXPECT_EQ(*cache.find({"1", style}), 100);
    cache.store({"0", style}, 0);
    EXPECT_EQ(cache.find({"1", style}), nullptr);
    EXPECT_EQ(cache.order().front().text, "2");
}

TEST(TrendLabelStyle, ScaleAndColourAreInTheKeyAndEmptyTextIsOnePixelWide) {
    const LabelTextureStyleKey retina =
        LabelTextureStyleKey::make(2.0, TrendPalette::secondaryLabel);
    const LabelTextureStyleKey plain =
        LabelTextureStyleKey::make(1.0, TrendPalette::secondaryLabel);
    EXPECT_EQ(retina.scale, 200);
    EXPECT_EQ(plain.scale, 100);
    EXPECT_NE(retina, plain);
    // Colour parts go from 0 to 255: 0.5 becomes 127.5 and rounds up to 128.
    EXPECT_EQ(LabelTextureStyleKey::make(1.0, {0.5F, 0, 1, 1}).red, 128);
    EXPECT_EQ(labelImageSize(0, 13.2, 2.0).width, 1);
    // Points are rounded up before scaling and pixels after it: 13.2 becomes 14, then 28, and 30.1
    // becomes 31, then 46.5, then 47. Scaling first would give 27 and 46.
    EXPECT_EQ(labelImageSize(0, 13.2, 2.0).height, 28);
    EXPECT_EQ(labelImageSize(30.1, 14, 1.5).width, 47);
}

TEST(TrendScissor, StaysInsideTheDrawableAndAtLeastOnePixel) {
    using TrendViewport::PixelRect;
    // The plot is scaled first and then held inside the drawable. The second plot would begin at
    // 800, 400 in a drawable of 600 by 300, so it ends up as the last pixel, 599, 299.
    EXPECT_EQ(TrendViewport::scissorRect({40, 10, 240, 120}, 2, 600, 300),
              (PixelRect{80, 20, 480, 240}));
    EXPECT_EQ(TrendViewport::scissorRect({400, 200, 50, 50}, 2, 600, 300),
              (PixelRect{599, 299, 1, 1}));
    EXPECT_EQ(TrendViewport::scissorRect({10, 10, 0, 0}, 1, 0, 0), (PixelRect{0, 0, 1, 1}));
    EXPECT_EQ(TrendViewport::fullViewScissorRect(0, 7), (PixelRect{0, 0, 1, 7}));

    const ViewRect plot{40, 10, 240, 120};
    const auto hidden =
        FixedViewportTrendViewportDomain::make(dateFromReferenceSeconds(0), 60, 1, 1);
    const ViewRect visible = TrendViewport::visibleContentPlotFrame(&hidden, plot);
    EXPECT_DOUBLE_EQ(visible.x, 44);
    EXPECT_DOUBLE_EQ(visible.width, 232);
    // Hidden margins that leave a point or less: the whole plot.
    const auto wide = FixedViewportTrendViewportDomain::make(dateFromReferenceSeconds(0), 2, 1, 1);
    // Two seconds with one hidden on each side leave nothing to show, so the full 240 comes back.
    // Without a domain nothing is hidden.
    EXPECT_DOUBLE_EQ(TrendViewport::visibleContentPlotFrame(&wide, plot).width, 240);
    EXPECT_DOUBLE_EQ(TrendViewport::visibleContentPlotFrame(nullptr, plot).width, 240);
}

}  // namespace
}  // namespace ordax
