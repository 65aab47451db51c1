/*
 * Draws the trend chart with OpenGL from data that is turned into GPU buffers ahead of time. A
 * renderer comes out of a factory that needs a current context, then takes a snapshot, which
 * becomes grid, tick, band and series buffers, and label sprites, which become cached textures
 * plus one shared vertex buffer. The draw step builds no geometry: it uploads a small uniform
 * block and replays the stored buffers, plot first and labels on top. Plot geometry is held as
 * fractions of the plot frame and scrolls through a shift uniform, while labels come already
 * placed in view points. The GL work relies on the context that owns the objects being current.
 */
#include "app/dashboard/FixedViewportTrendRenderer.hpp"

#include <QFontMetricsF>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLPixelTransferOptions>
#include <QOpenGLTexture>
#include <QPainter>
#include <cstdint>
#include <cstring>

#include "app/dashboard/TrendPainting.hpp"

namespace ordax {

namespace {

// The uniform block every plot draw call receives, std140, 48 bytes.
struct FixedViewportTrendUniforms {
    // Field order and types mirror the block in the vertex shader. Under std140 a vec2 aligns to 8
    // bytes and a scalar to 4, so the three pairs sit at offsets 0, 8 and 16, and the shift at 24.
    float viewSize[2];
    float plotOrigin[2];
    float plotSize[2];
    // Counted in view points, because the shader subtracts it before dividing by the view size.
    // Each vertex scales it by its own z: with z 0 it stays put, with z 1 it moves left by the
    // full shift.
    float shiftPixels;
    // The reserved words hold the offsets in place: these two fill 28 and 32 so that the fraction
    // lands at 36, and the last two bring the block to 48 bytes.
    std::uint32_t reserved0;
    std::uint32_t reserved1;
    // 2 points as a fraction of the plot width.
    float twoPointFraction;
    std::uint32_t reserved2;
    std::uint32_t reserved3;
};
static_assert(sizeof(FixedViewportTrendUniforms) == 48);
// The label pass reads this struct by raw byte offsets with a stride of 32, and the buffer writer
// sizes its uploads by the same number, so a change of layout has to be carried into both.
static_assert(sizeof(FixedViewportTrendRenderer::TextVertex) == 32);

// Ties the program's uniform block to the buffer: the build step assigns the block to this binding
// point and each draw binds the buffer there, so both must use the same number.
constexpr int kUniformBinding = 0;

// The programs are named after the functions they stand for.
constexpr const char* fixedViewportTrendVertex = R"(#version 330 core
layout(location = 0) in vec4 positionAndShift;
layout(location = 1) in vec4 color;
layout(std140) uniform FixedViewportTrendUniforms {
    vec2 viewSize;
    vec2 plotOrigin;
    vec2 plotSize;
    float shiftPixels;
    uint reserved0;
    uint reserved1;
    float twoPointFraction;
    uint reserved2;
    uint reserved3;
};
out vec4 vertexColor;
void main() {
    // View points, origin at the top left, y downwards; scrolling geometry
    // moves left by the shift.
    vec2 point = vec2(plotOrigin.x + positionAndShift.x * plotSize.x - positionAndShift.z * shiftPixels,
                      plotOrigin.y + positionAndShift.y * plotSize.y);
    gl_Position = vec4(point.x / viewSize.x * 2.0 - 1.0, 1.0 - point.y / viewSize.y * 2.0, 0.0, 1.0);
    vertexColor = color;
}
)";

constexpr const char* fixedViewportTrendFragment = R"(#version 330 core
in vec4 vertexColor;
out vec4 fragmentColor;
void main() {
    fragmentColor = vertexColor;
}
)";

// Positions are view points, top left origin, with neither plot origin nor shift applied. Whoever
// hands in the sprites must therefore have scrolled them already.
constexpr const char* fixedViewportTrendTextVertex = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 textureCoordinate;
layout(location = 2) in vec4 color;
uniform vec2 viewSize;
out vec2 labelCoordinate;
out vec4 labelColor;
void main() {
    gl_Position = vec4(position.x / viewSize.x * 2.0 - 1.0, 1.0 - position.y / viewSize.y * 2.0, 0.0, 1.0);
    labelCoordinate = textureCoordinate;
    labelColor = color;
}
)";

constexpr const char* fixedViewportTrendTextFragment = R"(#version 330 core
in vec2 labelCoordinate;
in vec4 labelColor;
uniform sampler2D labelTexture;
out vec4 fragmentColor;
void main() {
    // Weighted by the vertex colour so that fading labels fade.
    fragmentColor = texture(labelTexture, labelCoordinate) * labelColor;
}
)";

// Returns 0 on failure, after copying the compile log into the error if one was passed. The log
// buffer holds 1024 bytes, and GL cuts longer logs to fit with a terminating zero.
unsigned int compileShader(QOpenGLExtraFunctions& gl, GLenum kind, const char* source,
                           const char* name, std::string* error) {
    const GLuint shader = gl.glCreateShader(kind);
    gl.glShaderSource(shader, 1, &source, nullptr);
    gl.glCompileShader(shader);
    GLint ok = GL_FALSE;
    gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[1024] = {};
        gl.glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        if (error != nullptr) {
            *error = std::string(name) + " does not compile: " + log;
        }
        gl.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Compiles both stages before checking either, so if both fail the error keeps the fragment
// stage's message, which is written last. Returns 0 on failure with nothing left allocated;
// otherwise the caller owns the program.
unsigned int linkProgram(QOpenGLExtraFunctions& gl, const char* vertexSource,
                         const char* vertexName, const char* fragmentSource,
                         const char* fragmentName, std::string* error) {
    const GLuint vertex = compileShader(gl, GL_VERTEX_SHADER, vertexSource, vertexName, error);
    const GLuint fragment =
        compileShader(gl, GL_FRAGMENT_SHADER, fragmentSource, fragmentName, error);
    if (vertex == 0 || fragment == 0) {
        // One of the two may be 0 here, which glDeleteShader silently ignores.
        gl.glDeleteShader(vertex);
        gl.glDeleteShader(fragment);
        return 0;
    }
    const GLuint program = gl.glCreateProgram();
    gl.glAttachShader(program, vertex);
    gl.glAttachShader(program, fragment);
    gl.glLinkProgram(program);
    // Deleting an attached shader only marks it; GL frees it once the program goes. Doing it here
    // leaves the program as the one handle to look after, whether or not the link succeeded.
    gl.glDeleteShader(vertex);
    gl.glDeleteShader(fragment);
    GLint ok = GL_FALSE;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[1024] = {};
        gl.glGetProgramInfoLog(program, sizeof log, nullptr, log);
        if (error != nullptr) {
            *error = std::string(vertexName) + " and " + fragmentName + " do not link: " + log;
        }
        gl.glDeleteProgram(program);
        return 0;
    }
    return program;
}

// Takes a rectangle in device pixels counted from the top and flips it. In a drawable 400 pixels
// high, a rectangle at y 20 with height 300 starts at GL row 400 - 20 - 300 = 80.
void applyScissor(QOpenGLExtraFunctions& gl, const TrendViewport::PixelRect& rect,
                  int drawableHeight) {
    // GL counts rows from the bottom.
    gl.glScissor(rect.x, drawableHeight - rect.y - rect.height, rect.width, rect.height);
}

}  // namespace

// Returns null, with a reason in the error if one was passed, when there is no usable context or a
// build step fails. The context current here is the one that will own all the GL objects.
std::unique_ptr<FixedViewportTrendRenderer> FixedViewportTrendRenderer::create(std::string* error) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (context == nullptr) {
        if (error != nullptr) {
            *error = "no current OpenGL context";
        }
        return nullptr;
    }
    const QSurfaceFormat format = context->format();
    // The shaders are written for desktop GLSL 330 core, so ES contexts are turned away whatever
    // their version. The pair compares major before minor: 3.2 fails, 3.3 and 4.0 pass.
    if (context->isOpenGLES() || format.version() < qMakePair(3, 3)) {
        if (error != nullptr) {
            *error = "OpenGL 3.3 or later is needed";
        }
        return nullptr;
    }
    std::unique_ptr<FixedViewportTrendRenderer> renderer(new FixedViewportTrendRenderer);
    if (!renderer->build(error)) {
        return nullptr;
    }
    return renderer;
}

// Creates the objects that last as long as the renderer; geometry buffers and label textures come
// later, on demand. Stopping halfway needs no cleanup here, since the factory then destroys the
// renderer and its destructor deletes what was made.
bool FixedViewportTrendRenderer::build(std::string* error) {
    // Resolves the GL entry points for the current context, so it has to come before any other
    // call through this object.
    gl_.initializeOpenGLFunctions();
    plotProgram_ = linkProgram(gl_, fixedViewportTrendVertex, "fixedViewportTrendVertex",
                               fixedViewportTrendFragment, "fixedViewportTrendFragment", error);
    if (plotProgram_ == 0) {
        return false;
    }
    labelProgram_ =
        linkProgram(gl_, fixedViewportTrendTextVertex, "fixedViewportTrendTextVertex",
                    fixedViewportTrendTextFragment, "fixedViewportTrendTextFragment", error);
    if (labelProgram_ == 0) {
        return false;
    }
    const GLuint blockIndex =
        gl_.glGetUniformBlockIndex(plotProgram_, "FixedViewportTrendUniforms");
    gl_.glUniformBlockBinding(plotProgram_, blockIndex, kUniformBinding);
    labelViewSizeLocation_ = gl_.glGetUniformLocation(labelProgram_, "viewSize");
    // glUniform1i writes to the program in use, hence the bind around it. The value 0 is the
    // texture unit that the label pass binds its textures to; being program state, it needs
    // setting only once.
    gl_.glUseProgram(labelProgram_);
    gl_.glUniform1i(gl_.glGetUniformLocation(labelProgram_, "labelTexture"), 0);
    gl_.glUseProgram(0);

    // While bound to a unit, a sampler object overrides the filter and wrap settings of the
    // texture there, so every label is sampled alike without setting up each texture. Clamping
    // keeps the linear filter from blending in the opposite edge.
    gl_.glGenSamplers(1, &labelSampler_);
    if (labelSampler_ == 0) {
        if (error != nullptr) {
            *error = "no label sampler";
        }
        return false;
    }
    gl_.glSamplerParameteri(labelSampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl_.glSamplerParameteri(labelSampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl_.glSamplerParameteri(labelSampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl_.glSamplerParameteri(labelSampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

    // A core profile draws nothing without a bound vertex array, so one is made and shared by the
    // plot and label passes.
    gl_.glGenVertexArrays(1, &vertexArray_);
    gl_.glGenBuffers(1, &uniformBuffer_);
    gl_.glBindBuffer(GL_UNIFORM_BUFFER, uniformBuffer_);
    // Reserves the storage only; each draw fills it before use.
    gl_.glBufferData(GL_UNIFORM_BUFFER, sizeof(FixedViewportTrendUniforms), nullptr,
                     GL_DYNAMIC_DRAW);
    gl_.glBindBuffer(GL_UNIFORM_BUFFER, 0);
    return true;
}

// Expects the context that owns these objects to be current if any context is, because GL names
// mean something only within their own context or share group.
FixedViewportTrendRenderer::~FixedViewportTrendRenderer() {
    if (QOpenGLContext::currentContext() == nullptr) {
        return;  // the context and everything in it are gone already
    }
    releaseBuffer(grid_);
    releaseBuffer(axisTicks_);
    releaseBuffer(throttleBands_);
    for (GeometryBuffer& series : seriesBuffers_) {
        releaseBuffer(series);
    }
    releaseBuffer(labelBuffer_);
    // The textures are shared between the draw calls and the cache, so both are emptied to let go
    // of them. It happens here, while a context is current, since QOpenGLTexture needs one to free
    // its storage.
    labelDrawCalls_.clear();
    labelTextureCache_.clear();
    gl_.glDeleteBuffers(1, &uniformBuffer_);
    gl_.glDeleteVertexArrays(1, &vertexArray_);
    gl_.glDeleteSamplers(1, &labelSampler_);
    gl_.glDeleteProgram(plotProgram_);
    gl_.glDeleteProgram(labelProgram_);
}

// Resetting the whole struct along with the buffer keeps a stale name from being drawn or deleted
// again; a second call finds 0 and deletes nothing.
void FixedViewportTrendRenderer::releaseBuffer(GeometryBuffer& target) {
    if (target.buffer != 0) {
        gl_.glDeleteBuffers(1, &target.buffer);
    }
    target = {};
}

// Uploads the vertices, keeping the present storage when its capacity still suits. It serves plot
// and label vertices alike, as both take 32 bytes. An empty input frees the buffer, and the draw
// code then skips it.
void FixedViewportTrendRenderer::writeBuffer(GeometryBuffer& target, const void* data,
                                             std::size_t vertexCount) {
    const std::size_t needed = 32 * vertexCount;
    if (needed == 0) {
        releaseBuffer(target);
        return;
    }
    target.vertexCount = vertexCount;
    // A target without a buffer reports capacity 0, so a leftover figure can't pass for real
    // storage. The answer must be at least the bytes needed, or the upload below would run past
    // the end of the store.
    const std::size_t capacity =
        TrendBuffers::reusableBufferCapacity(target.buffer == 0 ? 0 : target.capacity, needed);
    if (target.buffer == 0 || capacity != target.capacity) {
        if (target.buffer == 0) {
            gl_.glGenBuffers(1, &target.buffer);
        }
        gl_.glBindBuffer(GL_ARRAY_BUFFER, target.buffer);
        // Storage is replaced whole, so a frame still reading the old store
        // is never written under.
        gl_.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(capacity), nullptr,
                         GL_DYNAMIC_DRAW);
        target.capacity = capacity;
    } else {
        gl_.glBindBuffer(GL_ARRAY_BUFFER, target.buffer);
    }
    // Only the used part is written. Bytes beyond it may hold older vertices, which stay undrawn
    // because the draw goes by the vertex count and not by the capacity.
    gl_.glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(needed), data);
    gl_.glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Rebuilds all plot geometry for a new snapshot or plot frame. Labels are untouched, and scrolling
// between snapshots needs no call here because the shift is applied in the shader. The context
// must be current for the uploads.
void FixedViewportTrendRenderer::update(const FixedViewportTrendSnapshot& snapshot,
                                        const ViewRect& plotFrame) {
    plotFrame_ = plotFrame;
    // Kept for the draw step, which clips bands, grid and series to it.
    visiblePlotFrame_ = TrendViewport::visibleContentPlotFrame(&snapshot.viewportDomain, plotFrame);
    const TrendColor secondary = TrendPalette::secondaryLabel;

    const std::vector<TrendVertex> grid = TrendGeometry::buildPlotGridVertices(
        snapshot.xAxisTicks, plotFrame, secondary.withAlpha(0.24F), secondary.withAlpha(0.22F));
    writeBuffer(grid_, grid.data(), grid.size());
    const std::vector<TrendVertex> ticks = TrendGeometry::buildAxisTickVertices(
        snapshot.xAxisTicks, plotFrame, secondary.withAlpha(0.35F));
    writeBuffer(axisTicks_, ticks.data(), ticks.size());
    const std::vector<TrendVertex> bands =
        TrendGeometry::buildThrottleBandVertices(snapshot.throttleBands, true);
    writeBuffer(throttleBands_, bands.data(), bands.size());

    // Moves the existing series buffers over to the new series so that their storage can be
    // reused. With three old buffers and a middle series that yields no vertices, the first series
    // takes buffer 0, the third takes buffer 1, and buffer 2 is released below.
    std::vector<GeometryBuffer> next;
    next.reserve(snapshot.series.size());
    std::size_t offered = 0;
    for (const FixedViewportTrendSeriesSnapshot& series : snapshot.series) {
        const std::vector<TrendVertex> vertices = TrendGeometry::buildSeriesVertices(
            series.segments, series.color, plotFrame, series.lineWidthPixels,
            series.dashPatternPixels, &snapshot.viewportDomain);
        if (vertices.empty()) {
            // The buffer offered here stays on offer for the next series.
            continue;
        }
        GeometryBuffer buffer;
        if (offered < seriesBuffers_.size()) {
            buffer = seriesBuffers_[offered];
            // The struct is copied by value, so for a moment two copies name the same GL buffer.
            // Blanking the old slot hands over ownership; otherwise the release loop below would
            // delete a buffer that is now in use.
            seriesBuffers_[offered] = {};
        }
        writeBuffer(buffer, vertices.data(), vertices.size());
        next.push_back(buffer);
        ++offered;
    }
    for (GeometryBuffer& unused : seriesBuffers_) {
        releaseBuffer(unused);
    }
    seriesBuffers_ = std::move(next);
}

// Returns the texture for a text in a given colour and scale, drawing it on the first request. The
// colour is painted into the image, which is why it is part of the key. A failure returns null and
// isn't cached, so the next request tries again.
std::shared_ptr<QOpenGLTexture> FixedViewportTrendRenderer::labelTexture(const std::string& text,
                                                                         TrendColor color,
                                                                         double scale) {
    const LabelTextureKey key{text, LabelTextureStyleKey::make(scale, color)};
    if (auto* cached = labelTextureCache_.find(key)) {
        return *cached;
    }
    const QFont font = trendAxisFont();
    const QFontMetricsF metrics(font);
    const QString label = QString::fromStdString(text);
    const LabelImageSize size =
        labelImageSize(metrics.horizontalAdvance(label), metrics.height(), scale);
    QImage image(size.width, size.height, QImage::Format_RGBA8888_Premultiplied);
    // QImage is null when the size is invalid or its memory can't be had, and a painter could not
    // draw on it.
    if (image.isNull()) {
        return nullptr;
    }
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixels are read for the upload.
        QPainter painter(&image);
        // Lets the font and positions stay in points while the image is in device pixels: at scale
        // 2, text 30 points wide covers 60 pixels.
        painter.scale(scale, scale);
        painter.setFont(font);
        painter.setPen(toQColor(color));
        // drawText places the baseline, not the top, so the text is moved down by the ascent to
        // start at the upper edge of the image.
        painter.drawText(QPointF(0, metrics.ascent()), label);
    }
    ++rasterisedLabelCount_;
    auto texture = std::make_shared<QOpenGLTexture>(QOpenGLTexture::Target2D);
    // Format, size and mip count have to be set before the storage is allocated, as they are fixed
    // from then on.
    texture->setFormat(QOpenGLTexture::RGBA8_UNorm);
    texture->setSize(size.width, size.height);
    texture->setMipLevels(1);
    texture->allocateStorage(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8);
    if (!texture->isStorageAllocated()) {
        return nullptr;
    }
    QOpenGLPixelTransferOptions options;
    // QImage pads its rows to 4 bytes, and the upload has to assume the same row alignment.
    options.setAlignment(4);
    texture->setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, image.constBits(), &options);
    labelTextureCache_.store(key, texture);
    return texture;
}

// Adds one textured quad and its draw call. A label whose texture can't be made is left out and
// the others still appear. The calls run in the order of adding, so later labels cover earlier
// ones.
void FixedViewportTrendRenderer::appendLabel(const FixedViewportTrendLabelSprite& sprite,
                                             TrendColor color, double scale) {
    std::shared_ptr<QOpenGLTexture> texture = labelTexture(sprite.text, color, scale);
    if (!texture) {
        return;
    }
    // Counted in vertices, not bytes; the draw step multiplies by 32. The third label starts at
    // vertex 12, hence byte 384.
    const std::size_t offset = labelVertices_.size();
    const auto minX = static_cast<float>(sprite.frame.x);
    const auto minY = static_cast<float>(sprite.frame.y);
    const auto maxX = static_cast<float>(sprite.frame.x + sprite.frame.width);
    const auto maxY = static_cast<float>(sprite.frame.y + sprite.frame.height);
    const float o = sprite.opacity;
    // Two triangles that share the diagonal from top left to bottom right. The image's top row is
    // uploaded first, so texture row 0 goes with the smaller y. White leaves the painted colour as
    // it is, and only the opacity varies.
    labelVertices_.push_back({{minX, minY}, {0, 0}, {1, 1, 1, o}});
    labelVertices_.push_back({{maxX, minY}, {1, 0}, {1, 1, 1, o}});
    labelVertices_.push_back({{maxX, maxY}, {1, 1}, {1, 1, 1, o}});
    labelVertices_.push_back({{minX, minY}, {0, 0}, {1, 1, 1, o}});
    labelVertices_.push_back({{maxX, maxY}, {1, 1}, {1, 1, 1, o}});
    labelVertices_.push_back({{minX, maxY}, {0, 1}, {1, 1, 1, o}});
    labelDrawCalls_.push_back({std::move(texture), offset, 6});
}

// Only stores the labels. They reach the screen with the next rebuild of the label sprites, which
// appends them to its list.
void FixedViewportTrendRenderer::setFixedLabels(std::vector<FixedViewportTrendLabelSprite> labels,
                                                TrendColor color) {
    fixedLabels_ = std::move(labels);
    fixedLabelColor_ = color;
}

// Rebuilds the full label list from scratch, so it has to be called whenever a label moves, fades
// or changes. It may create textures and writes a buffer, and so needs the current context.
void FixedViewportTrendRenderer::updateXAxisLabelSprites(
    const std::vector<FixedViewportTrendLabelSprite>& scrolling,
    const std::optional<FixedViewportTrendLabelSprite>& live, double scale) {
    // An upper bound, since labels without a texture are skipped. At six vertices each, five
    // scrolling labels, a live one and two fixed ones reserve 8 calls and 48 vertices.
    const std::size_t expected = scrolling.size() + (live ? 1 : 0) + fixedLabels_.size();
    labelDrawCalls_.clear();
    labelVertices_.clear();
    labelDrawCalls_.reserve(expected);
    labelVertices_.reserve(6 * expected);
    for (const FixedViewportTrendLabelSprite& sprite : scrolling) {
        appendLabel(sprite, TrendPalette::secondaryLabel, scale);
    }
    // The live label is drawn over every scrolling one.
    if (live) {
        appendLabel(*live, TrendPalette::secondaryLabel, scale);
    }
    // Added last, so the fixed labels lie over the scrolling and live ones.
    for (const FixedViewportTrendLabelSprite& sprite : fixedLabels_) {
        appendLabel(sprite, fixedLabelColor_, scale);
    }
    writeBuffer(labelBuffer_, labelVertices_.data(), labelVertices_.size());
}

// Points the attributes at the given buffer before each draw, since the vertex array remembers the
// buffer bound at the time of the pointer call. Expects the vertex array, the plot program and
// attributes 0 and 1 to be set up already.
void FixedViewportTrendRenderer::drawGeometry(const GeometryBuffer& geometry, unsigned int mode) {
    if (geometry.buffer == 0 || geometry.vertexCount == 0) {
        return;
    }
    gl_.glBindBuffer(GL_ARRAY_BUFFER, geometry.buffer);
    gl_.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 32, nullptr);
    // The colour follows the four position floats, hence byte 16 of each 32-byte vertex.
    gl_.glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<void*>(16));
    gl_.glDrawArrays(mode, 0, static_cast<GLsizei>(geometry.vertexCount));
}

// Draws one frame into the bound framebuffer from what was last uploaded. It doesn't clear, so the
// background has to be there beforehand. Sizes are in view points, and scale converts them to
// device pixels.
void FixedViewportTrendRenderer::draw(double viewWidth, double viewHeight, double scale) {
    const int drawableWidth = static_cast<int>(std::lround(viewWidth * scale));
    const int drawableHeight = static_cast<int>(std::lround(viewHeight * scale));
    gl_.glViewport(0, 0, drawableWidth, drawableHeight);

    FixedViewportTrendUniforms uniforms{};
    // The shaders divide by the view size, so a view of zero width or height is counted as 1.
    uniforms.viewSize[0] = static_cast<float>(std::max(viewWidth, 1.0));
    uniforms.viewSize[1] = static_cast<float>(std::max(viewHeight, 1.0));
    uniforms.plotOrigin[0] = static_cast<float>(plotFrame_.x);
    uniforms.plotOrigin[1] = static_cast<float>(plotFrame_.y);
    uniforms.plotSize[0] = static_cast<float>(plotFrame_.width);
    uniforms.plotSize[1] = static_cast<float>(plotFrame_.height);
    // Read afresh for each frame, so scrolling costs one small upload instead of new vertex
    // buffers.
    uniforms.shiftPixels = static_cast<float>(shiftPixels);
    // A plot 600 points wide gives 2 / 600, about 0.0033. Above 4000 points the floor of 0.0005
    // takes over, and the inner maximum prevents a division by zero for an empty plot.
    uniforms.twoPointFraction =
        std::max(static_cast<float>(2.0 / std::max(plotFrame_.width, 1.0)), 0.0005F);
    gl_.glBindBuffer(GL_UNIFORM_BUFFER, uniformBuffer_);
    gl_.glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof uniforms, &uniforms);
    gl_.glBindBuffer(GL_UNIFORM_BUFFER, 0);
    gl_.glBindBufferBase(GL_UNIFORM_BUFFER, kUniformBinding, uniformBuffer_);

    gl_.glEnable(GL_BLEND);
    gl_.glBlendEquation(GL_FUNC_ADD);
    // Alpha has its own factors so that an opaque target stays opaque: a grid line with alpha 0.24
    // over alpha 1 gives 0.24 + 1 × 0.76 = 1. The colour factors applied to alpha would give less
    // than 1 and let the window's backdrop show through.
    gl_.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    // Without a depth test the order of the calls decides what covers what: bands lowest, then
    // grid, then series, then labels.
    gl_.glDisable(GL_DEPTH_TEST);
    gl_.glBindVertexArray(vertexArray_);
    gl_.glEnableVertexAttribArray(0);
    gl_.glEnableVertexAttribArray(1);
    gl_.glUseProgram(plotProgram_);

    // The ticks hang below the plot, outside the scissor.
    gl_.glDisable(GL_SCISSOR_TEST);
    drawGeometry(axisTicks_, GL_LINES);
    gl_.glEnable(GL_SCISSOR_TEST);
    applyScissor(
        gl_, TrendViewport::scissorRect(visiblePlotFrame_, scale, drawableWidth, drawableHeight),
        drawableHeight);
    drawGeometry(throttleBands_, GL_TRIANGLES);
    drawGeometry(grid_, GL_LINES);
    for (const GeometryBuffer& series : seriesBuffers_) {
        // Triangles, not lines: width and dashes went into the vertices when the series geometry
        // was built.
        drawGeometry(series, GL_TRIANGLES);
    }

    if (!labelDrawCalls_.empty() && labelBuffer_.buffer != 0) {
        // Opens the clip to the whole view, because labels may lie outside the plot frame.
        applyScissor(gl_, TrendViewport::fullViewScissorRect(drawableWidth, drawableHeight),
                     drawableHeight);
        gl_.glUseProgram(labelProgram_);
        gl_.glUniform2f(labelViewSizeLocation_, uniforms.viewSize[0], uniforms.viewSize[1]);
        gl_.glEnableVertexAttribArray(2);
        gl_.glActiveTexture(GL_TEXTURE0);
        gl_.glBindSampler(0, labelSampler_);
        gl_.glBindBuffer(GL_ARRAY_BUFFER, labelBuffer_.buffer);
        // Each label has its own texture and so its own draw call, though all share one vertex
        // buffer. The pointers are moved to the label's first vertex, which lets every draw start
        // at 0.
        for (const LabelDrawCall& call : labelDrawCalls_) {
            const auto base = static_cast<std::uintptr_t>(32 * call.vertexOffset);
            gl_.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<void*>(base));
            gl_.glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 32,
                                      reinterpret_cast<void*>(base + 8));
            gl_.glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, 32,
                                      reinterpret_cast<void*>(base + 16));
            call.texture->bind(0);
            gl_.glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(call.vertexCount));
        }
        // A sampler left on unit 0 would override the settings of any texture bound there later.
        gl_.glBindSampler(0, 0);
        // The vertex array remembers enabled attributes. Left on, attribute 2 would still refer to
        // the label buffer during the next frame's plot draws, which have no use for it.
        gl_.glDisableVertexAttribArray(2);
    }
    // glClear obeys the scissor test, so leaving it on would confine a later clear to the last
    // rectangle set.
    gl_.glDisable(GL_SCISSOR_TEST);
    gl_.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl_.glBindVertexArray(0);
    gl_.glUseProgram(0);
}

}  // namespace ordax
