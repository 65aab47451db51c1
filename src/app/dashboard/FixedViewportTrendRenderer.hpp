#pragma once

#include <QOpenGLExtraFunctions>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"
#include "app/dashboard/TrendGeometry.hpp"
#include "app/dashboard/TrendLabelTextures.hpp"

class QOpenGLTexture;

namespace ordax {

// Draws the trend chart with OpenGL 3.3: geometry is built once per snapshot
// into buffers that are kept and reused; every frame issues the same calls:
// axis ticks, then (cut to the visible plot) bands, grid and series, then the
// labels over the whole view: the scrolling time labels and the fixed ones of
// the temperature axis. Between snapshots only the scroll shift in the
// uniform block changes. Every call needs the context it was made on to be
// current; it is destroyed with that context current.
class FixedViewportTrendRenderer {
  public:
    // The GL objects of one kind of geometry.
    struct GeometryBuffer {
        unsigned int buffer = 0;
        std::size_t capacity = 0;
        std::size_t vertexCount = 0;
    };

    struct LabelDrawCall {
        std::shared_ptr<QOpenGLTexture> texture;
        std::size_t vertexOffset = 0;
        std::size_t vertexCount = 6;
    };

    // One label vertex, 32 bytes: position in view points (origin top left),
    // texture coordinate ((0, 0) is the image's top left) and colour (white
    // with the label's opacity).
    struct TextVertex {
        float position[2]{};
        float textureCoordinate[2]{};
        float color[4]{};
    };

    // Builds the two programs, the sampler and the vertex layout; absent when
    // the context cannot (the reason goes to `error`).
    static std::unique_ptr<FixedViewportTrendRenderer> create(std::string* error = nullptr);
    ~FixedViewportTrendRenderer();
    FixedViewportTrendRenderer(const FixedViewportTrendRenderer&) = delete;
    FixedViewportTrendRenderer& operator=(const FixedViewportTrendRenderer&) = delete;

    void update(const FixedViewportTrendSnapshot& snapshot, const ViewRect& plotFrame);
    // Labels that do not scroll, in their own colour; they show from the next
    // label update on.
    void setFixedLabels(std::vector<FixedViewportTrendLabelSprite> labels, TrendColor color);
    void updateXAxisLabelSprites(const std::vector<FixedViewportTrendLabelSprite>& scrolling,
                                 const std::optional<FixedViewportTrendLabelSprite>& live,
                                 double scale);
    // One frame into the framebuffer bound now, `viewWidth` x `viewHeight`
    // points at `scale` pixels a point. The surface swaps what it drew
    // within the same paint, so there is never more than one frame in flight
    // and every paint draws a whole frame.
    void draw(double viewWidth, double viewHeight, double scale);

    double shiftPixels = 0;

    const GeometryBuffer& grid() const { return grid_; }
    const GeometryBuffer& axisTicks() const { return axisTicks_; }
    const GeometryBuffer& throttleBands() const { return throttleBands_; }
    const std::vector<GeometryBuffer>& seriesBuffers() const { return seriesBuffers_; }
    const std::vector<LabelDrawCall>& labelDrawCalls() const { return labelDrawCalls_; }
    const GeometryBuffer& labelVertexBuffer() const { return labelBuffer_; }
    LabelTextureCache<std::shared_ptr<QOpenGLTexture>>& labelTextureCache() {
        return labelTextureCache_;
    }
    // How many label images were rasterised so far.
    std::size_t rasterisedLabelCount() const { return rasterisedLabelCount_; }

  private:
    FixedViewportTrendRenderer() = default;
    bool build(std::string* error);
    // Writes the bytes with the reuse-and-double rule.
    void writeBuffer(GeometryBuffer& target, const void* data, std::size_t vertexCount);
    void releaseBuffer(GeometryBuffer& target);
    std::shared_ptr<QOpenGLTexture> labelTexture(const std::string& text, TrendColor color,
                                                 double scale);
    void appendLabel(const FixedViewportTrendLabelSprite& sprite, TrendColor color, double scale);
    void drawGeometry(const GeometryBuffer& geometry, unsigned int mode);

    QOpenGLExtraFunctions gl_;
    unsigned int plotProgram_ = 0;
    unsigned int labelProgram_ = 0;
    unsigned int labelSampler_ = 0;
    unsigned int vertexArray_ = 0;
    unsigned int uniformBuffer_ = 0;
    int labelViewSizeLocation_ = -1;

    ViewRect plotFrame_;
    // The plot less the hidden lead-in and lead-out: the scissor of the plot draws.
    ViewRect visiblePlotFrame_;
    GeometryBuffer grid_;
    GeometryBuffer axisTicks_;
    GeometryBuffer throttleBands_;
    std::vector<GeometryBuffer> seriesBuffers_;
    std::vector<FixedViewportTrendLabelSprite> fixedLabels_;
    TrendColor fixedLabelColor_;
    std::vector<LabelDrawCall> labelDrawCalls_;
    std::vector<TextVertex> labelVertices_;
    GeometryBuffer labelBuffer_;
    LabelTextureCache<std::shared_ptr<QOpenGLTexture>> labelTextureCache_;
    std::size_t rasterisedLabelCount_ = 0;
};

}  // namespace ordax
