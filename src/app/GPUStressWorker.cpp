/*
 * Runs a compute shader repeatedly over one float buffer on the GPU. create() builds the context,
 * program and buffer, or returns nothing, and leaves the context current on the calling thread.
 * dispatch() and contents() rely on that and do not make it current themselves, so they belong on
 * the same thread. Each dispatch works on the buffer in place, so results build up from one pass
 * to the next.
 */
#include "app/GPUStressWorker.hpp"

#include <QOffscreenSurface>
#include <QOpenGLExtraFunctions>
#include <cmath>

namespace ordax {

// The local size must equal groupSize, and binding 0 must match the one dispatch() binds. The
// formula is repeated in spin(), so a change to one needs the other. The 0.0001 keeps a zero from
// staying zero: x = 0 becomes sqrt(0.0001) = 0.01 after one round.
const char* const GPUStressWorker::spinKernelSource = R"(#version 430
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Values { float values[]; };
uniform int elementCount;
uniform int iterations;

void main() {
    int index = int(gl_GlobalInvocationID.x);
    if (index >= elementCount) {
        return;
    }
    float x = values[index];
    for (int i = 0; i < iterations; ++i) {
        x = sin(x) * cos(x) + sqrt(abs(x) + 0.0001);
    }
    values[index] = x;
}
)";

QSurfaceFormat GPUStressWorker::surfaceFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setVersion(4, 3);
    return format;
}

// The values repeat every 1024 elements: index 1023 gives 10.23 and index 1024 gives 0 again.
float GPUStressWorker::initialValue(int index) {
    return static_cast<float>(index % 1024) * 0.01f;
}

// Compare with a tolerance, as GLSL does not fix the precision of sin and cos.
float GPUStressWorker::spin(float x, int iterations) {
    for (int i = 0; i < iterations; ++i) {
        x = std::sin(x) * std::cos(x) + std::sqrt(std::fabs(x) + 0.0001f);
    }
    return x;
}

GPUStressWorker::GPUStressWorker(QOffscreenSurface& surface, int elementCount, int iterations)
    : surface_(surface), elementCount_(elementCount), iterations_(iterations) {}

std::unique_ptr<GPUStressWorker> GPUStressWorker::create(QOffscreenSurface& surface,
                                                         int elementCount, int iterations) {
    // Zero iterations are accepted and leave the values unchanged; zero elements are not.
    if (elementCount < 1 || iterations < 0 || !surface.isValid()) {
        return nullptr;
    }
    std::unique_ptr<GPUStressWorker> worker(new GPUStressWorker(surface, elementCount, iterations));
    // On failure the worker's destructor releases whatever build() had made by then.
    if (!worker->build()) {
        return nullptr;
    }
    return worker;
}

bool GPUStressWorker::build() {
    context_.setFormat(surfaceFormat());
    if (!context_.create() || !context_.makeCurrent(&surface_)) {
        return false;
    }
    // A driver may hand out an older context than asked for; compute shaders need 4.3.
    const QSurfaceFormat got = context_.format();
    if (context_.isOpenGLES() || got.version() < qMakePair(4, 3)) {
        return false;
    }
    program_ = std::make_unique<QOpenGLShaderProgram>();
    if (!program_->addShaderFromSourceCode(QOpenGLShader::Compute, spinKernelSource) ||
        !program_->link()) {
        program_.reset();
        return false;
    }
    std::vector<float> initial(static_cast<std::size_t>(elementCount_));
    for (int i = 0; i < elementCount_; ++i) {
        initial[static_cast<std::size_t>(i)] = initialValue(i);
    }
    QOpenGLExtraFunctions* gl = context_.extraFunctions();
    gl->glGenBuffers(1, &buffer_);
    if (buffer_ == 0) {
        return false;
    }
    gl->glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer_);
    gl->glBufferData(GL_SHADER_STORAGE_BUFFER,
                     static_cast<GLsizeiptr>(initial.size() * sizeof(float)), initial.data(),
                     GL_DYNAMIC_COPY);
    gl->glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    // glBufferData returns no result, so a failed allocation shows only here. An error still
    // pending from an earlier call in this context fails the build too.
    return gl->glGetError() == GL_NO_ERROR;
}

GPUStressWorker::~GPUStressWorker() {
    // GL objects can be deleted only with their context current, so the program is reset here
    // rather than left to member destruction, which runs after doneCurrent().
    if (context_.isValid() && context_.makeCurrent(&surface_)) {
        if (buffer_ != 0) {
            context_.extraFunctions()->glDeleteBuffers(1, &buffer_);
        }
        program_.reset();
        context_.doneCurrent();
    }
}

void GPUStressWorker::dispatch() {
    QOpenGLExtraFunctions* gl = context_.extraFunctions();
    program_->bind();
    program_->setUniformValue("elementCount", static_cast<GLint>(elementCount_));
    program_->setUniformValue("iterations", static_cast<GLint>(iterations_));
    gl->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer_);
    // Rounds up so that a partial group is still run: 100 elements need 2 groups, or 128
    // invocations, and the shader's index check makes the last 28 return.
    gl->glDispatchCompute(static_cast<GLuint>((elementCount_ + groupSize - 1) / groupSize), 1, 1);
    // The storage bit lets the next dispatch see these writes, the update bit lets the mapping in
    // contents() see them.
    gl->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
    // Waiting here keeps one dispatch in flight at a time, so a stop takes
    // effect after at most the one under way.
    gl->glFinish();
}

std::vector<float> GPUStressWorker::contents() {
    QOpenGLExtraFunctions* gl = context_.extraFunctions();
    std::vector<float> values(static_cast<std::size_t>(elementCount_));
    gl->glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer_);
    const void* mapped = gl->glMapBufferRange(
        GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(values.size() * sizeof(float)),
        GL_MAP_READ_BIT);
    // If the mapping fails, the result keeps its full length and holds zeros.
    if (mapped != nullptr) {
        const auto* floats = static_cast<const float*>(mapped);
        values.assign(floats, floats + values.size());
        gl->glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
    }
    gl->glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    return values;
}

}  // namespace ordax
