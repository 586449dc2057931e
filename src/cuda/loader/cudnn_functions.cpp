// The cuDNN functions the convolutions call, resolved from libcudnn on first use, so that
// importing the module does not load cuDNN (hundreds of megabytes) on machines that never run a
// GPU convolution.
#include <cudnn.h>

#include "cuda/loader/library.h"

namespace {

// As with the other loaders, the soname carries CUDNN_MAJOR from cudnn.h, so only a library of the
// headers' major version is asked for, and it is loaded at the first call of one of these
// functions, not at import.
constexpr const char* kCudnn = "libcudnn.so." SORVEK_STRINGIFY(CUDNN_MAJOR);

}  // namespace

extern "C" {

// Each wrapper keeps its resolved pointer in a function-local static: C++ initialises it once,
// even when threads race to the first call, and if the initialiser throws, the static stays
// uninitialised and the next call tries the lookup again.
cudnnStatus_t CUDNNWINAPI cudnnCreate(cudnnHandle_t* handle) {
  static const auto fn = library_function<decltype(&cudnnCreate)>(kCudnn, "cudnnCreate");
  return fn(handle);
}

// decltype(&cudnnDestroy) is the pointer type of the declaration in cudnn.h, so a mismatch between
// this definition and the header fails to compile instead of calling with the wrong signature.
cudnnStatus_t CUDNNWINAPI cudnnDestroy(cudnnHandle_t handle) {
  static const auto fn = library_function<decltype(&cudnnDestroy)>(kCudnn, "cudnnDestroy");
  return fn(handle);
}

// The returned text belongs to the library; the loader never closes the libraries it opens, so the
// pointer stays valid for the life of the process.
const char* CUDNNWINAPI cudnnGetErrorString(cudnnStatus_t status) {
  static const auto fn =
      library_function<decltype(&cudnnGetErrorString)>(kCudnn, "cudnnGetErrorString");
  return fn(status);
}

// Descriptors come in create and destroy pairs; each create needs its matching destroy, and a new
// descriptor holds no shape until one of the Set calls below fills it.
cudnnStatus_t CUDNNWINAPI cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t* tensorDesc) {
  static const auto fn = library_function<decltype(&cudnnCreateTensorDescriptor)>(
      kCudnn, "cudnnCreateTensorDescriptor");
  return fn(tensorDesc);
}

// n, c, h, w are forwarded in that order; the one-dimensional convolutions of conv1d.h describe
// each tensor as four dimensions with a height of 1.
cudnnStatus_t CUDNNWINAPI cudnnSetTensor4dDescriptor(cudnnTensorDescriptor_t tensorDesc,
                                                     cudnnTensorFormat_t format,
                                                     cudnnDataType_t dataType, int n, int c, int h,
                                                     int w) {
  static const auto fn =
      library_function<decltype(&cudnnSetTensor4dDescriptor)>(kCudnn, "cudnnSetTensor4dDescriptor");
  return fn(tensorDesc, format, dataType, n, c, h, w);
}

cudnnStatus_t CUDNNWINAPI cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t tensorDesc) {
  static const auto fn = library_function<decltype(&cudnnDestroyTensorDescriptor)>(
      kCudnn, "cudnnDestroyTensorDescriptor");
  return fn(tensorDesc);
}

cudnnStatus_t CUDNNWINAPI cudnnCreateFilterDescriptor(cudnnFilterDescriptor_t* filterDesc) {
  static const auto fn = library_function<decltype(&cudnnCreateFilterDescriptor)>(
      kCudnn, "cudnnCreateFilterDescriptor");
  return fn(filterDesc);
}

// The filter setter takes dataType before format, the reverse of cudnnSetTensor4dDescriptor; the
// wrapper forwards them exactly as received, so a caller that swaps them passes the swap straight
// through.
cudnnStatus_t CUDNNWINAPI cudnnSetFilter4dDescriptor(cudnnFilterDescriptor_t filterDesc,
                                                     cudnnDataType_t dataType,
                                                     cudnnTensorFormat_t format, int k, int c,
                                                     int h, int w) {
  static const auto fn =
      library_function<decltype(&cudnnSetFilter4dDescriptor)>(kCudnn, "cudnnSetFilter4dDescriptor");
  return fn(filterDesc, dataType, format, k, c, h, w);
}

cudnnStatus_t CUDNNWINAPI cudnnDestroyFilterDescriptor(cudnnFilterDescriptor_t filterDesc) {
  static const auto fn = library_function<decltype(&cudnnDestroyFilterDescriptor)>(
      kCudnn, "cudnnDestroyFilterDescriptor");
  return fn(filterDesc);
}

cudnnStatus_t CUDNNWINAPI cudnnCreateConvolutionDescriptor(cudnnConvolutionDescriptor_t* convDesc) {
  static const auto fn = library_function<decltype(&cudnnCreateConvolutionDescriptor)>(
      kCudnn, "cudnnCreateConvolutionDescriptor");
  return fn(convDesc);
}

// u and v are the vertical and horizontal strides; mode selects convolution or cross-correlation,
// and computeType the type cuDNN accumulates in.
cudnnStatus_t CUDNNWINAPI cudnnSetConvolution2dDescriptor(cudnnConvolutionDescriptor_t convDesc,
                                                          int pad_h, int pad_w, int u, int v,
                                                          int dilation_h, int dilation_w,
                                                          cudnnConvolutionMode_t mode,
                                                          cudnnDataType_t computeType) {
  static const auto fn = library_function<decltype(&cudnnSetConvolution2dDescriptor)>(
      kCudnn, "cudnnSetConvolution2dDescriptor");
  return fn(convDesc, pad_h, pad_w, u, v, dilation_h, dilation_w, mode, computeType);
}

// The math type set here decides whether cuDNN may use tensor-core math for this descriptor;
// conv1d.h keeps the math type reported during the algorithm search so later calls can repeat it.
cudnnStatus_t CUDNNWINAPI cudnnSetConvolutionMathType(cudnnConvolutionDescriptor_t convDesc,
                                                      cudnnMathType_t mathType) {
  static const auto fn = library_function<decltype(&cudnnSetConvolutionMathType)>(
      kCudnn, "cudnnSetConvolutionMathType");
  return fn(convDesc, mathType);
}

cudnnStatus_t CUDNNWINAPI cudnnDestroyConvolutionDescriptor(cudnnConvolutionDescriptor_t convDesc) {
  static const auto fn = library_function<decltype(&cudnnDestroyConvolutionDescriptor)>(
      kCudnn, "cudnnDestroyConvolutionDescriptor");
  return fn(convDesc);
}

// The three workspace-size queries report how many scratch bytes a given algorithm needs for these
// descriptors; their parameter order differs per pass (filter descriptor first for backward data,
// x and dy for backward filter).
cudnnStatus_t CUDNNWINAPI cudnnGetConvolutionForwardWorkspaceSize(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t xDesc, const cudnnFilterDescriptor_t wDesc,
    const cudnnConvolutionDescriptor_t convDesc, const cudnnTensorDescriptor_t yDesc,
    cudnnConvolutionFwdAlgo_t algo, size_t* sizeInBytes) {
  static const auto fn = library_function<decltype(&cudnnGetConvolutionForwardWorkspaceSize)>(
      kCudnn, "cudnnGetConvolutionForwardWorkspaceSize");
  return fn(handle, xDesc, wDesc, convDesc, yDesc, algo, sizeInBytes);
}

cudnnStatus_t CUDNNWINAPI cudnnGetConvolutionBackwardFilterWorkspaceSize(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t xDesc, const cudnnTensorDescriptor_t dyDesc,
    const cudnnConvolutionDescriptor_t convDesc, const cudnnFilterDescriptor_t gradDesc,
    cudnnConvolutionBwdFilterAlgo_t algo, size_t* sizeInBytes) {
  static const auto fn =
      library_function<decltype(&cudnnGetConvolutionBackwardFilterWorkspaceSize)>(
          kCudnn, "cudnnGetConvolutionBackwardFilterWorkspaceSize");
  return fn(handle, xDesc, dyDesc, convDesc, gradDesc, algo, sizeInBytes);
}

cudnnStatus_t CUDNNWINAPI cudnnGetConvolutionBackwardDataWorkspaceSize(
    cudnnHandle_t handle, const cudnnFilterDescriptor_t wDesc, const cudnnTensorDescriptor_t dyDesc,
    const cudnnConvolutionDescriptor_t convDesc, const cudnnTensorDescriptor_t dxDesc,
    cudnnConvolutionBwdDataAlgo_t algo, size_t* sizeInBytes) {
  static const auto fn = library_function<decltype(&cudnnGetConvolutionBackwardDataWorkspaceSize)>(
      kCudnn, "cudnnGetConvolutionBackwardDataWorkspaceSize");
  return fn(handle, wDesc, dyDesc, convDesc, dxDesc, algo, sizeInBytes);
}

// The Ex searches run and time the candidate algorithms on the buffers passed in, so the output
// buffer (y, dw or dx) is written during the search; up to requestedAlgoCount results come back in
// perfResults, with the count in returnedAlgoCount.
cudnnStatus_t CUDNNWINAPI cudnnFindConvolutionForwardAlgorithmEx(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t xDesc, const void* x,
    const cudnnFilterDescriptor_t wDesc, const void* w, const cudnnConvolutionDescriptor_t convDesc,
    const cudnnTensorDescriptor_t yDesc, void* y, const int requestedAlgoCount,
    int* returnedAlgoCount, cudnnConvolutionFwdAlgoPerf_t* perfResults, void* workSpace,
    size_t workSpaceSizeInBytes) {
  static const auto fn = library_function<decltype(&cudnnFindConvolutionForwardAlgorithmEx)>(
      kCudnn, "cudnnFindConvolutionForwardAlgorithmEx");
  return fn(handle, xDesc, x, wDesc, w, convDesc, yDesc, y, requestedAlgoCount, returnedAlgoCount,
            perfResults, workSpace, workSpaceSizeInBytes);
}

// The parameter named y here is the incoming gradient that dyDesc describes; it is forwarded as
// given.
cudnnStatus_t CUDNNWINAPI cudnnFindConvolutionBackwardFilterAlgorithmEx(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t xDesc, const void* x,
    const cudnnTensorDescriptor_t dyDesc, const void* y,
    const cudnnConvolutionDescriptor_t convDesc, const cudnnFilterDescriptor_t dwDesc, void* dw,
    const int requestedAlgoCount, int* returnedAlgoCount,
    cudnnConvolutionBwdFilterAlgoPerf_t* perfResults, void* workSpace,
    size_t workSpaceSizeInBytes) {
  static const auto fn = library_function<decltype(&cudnnFindConvolutionBackwardFilterAlgorithmEx)>(
      kCudnn, "cudnnFindConvolutionBackwardFilterAlgorithmEx");
  return fn(handle, xDesc, x, dyDesc, y, convDesc, dwDesc, dw, requestedAlgoCount,
            returnedAlgoCount, perfResults, workSpace, workSpaceSizeInBytes);
}

cudnnStatus_t CUDNNWINAPI cudnnFindConvolutionBackwardDataAlgorithmEx(
    cudnnHandle_t handle, const cudnnFilterDescriptor_t wDesc, const void* w,
    const cudnnTensorDescriptor_t dyDesc, const void* dy,
    const cudnnConvolutionDescriptor_t convDesc, const cudnnTensorDescriptor_t dxDesc, void* dx,
    const int requestedAlgoCount, int* returnedAlgoCount,
    cudnnConvolutionBwdDataAlgoPerf_t* perfResults, void* workSpace, size_t workSpaceSizeInBytes) {
  static const auto fn = library_function<decltype(&cudnnFindConvolutionBackwardDataAlgorithmEx)>(
      kCudnn, "cudnnFindConvolutionBackwardDataAlgorithmEx");
  return fn(handle, wDesc, w, dyDesc, dy, convDesc, dxDesc, dx, requestedAlgoCount,
            returnedAlgoCount, perfResults, workSpace, workSpaceSizeInBytes);
}

// The run calls blend alpha times the result with beta times what the output already holds; alpha
// and beta point to host scalars, and workSpace must hold at least workSpaceSizeInBytes.
cudnnStatus_t CUDNNWINAPI cudnnConvolutionForward(
    cudnnHandle_t handle, const void* alpha, const cudnnTensorDescriptor_t xDesc, const void* x,
    const cudnnFilterDescriptor_t wDesc, const void* w, const cudnnConvolutionDescriptor_t convDesc,
    cudnnConvolutionFwdAlgo_t algo, void* workSpace, size_t workSpaceSizeInBytes, const void* beta,
    const cudnnTensorDescriptor_t yDesc, void* y) {
  static const auto fn =
      library_function<decltype(&cudnnConvolutionForward)>(kCudnn, "cudnnConvolutionForward");
  return fn(handle, alpha, xDesc, x, wDesc, w, convDesc, algo, workSpace, workSpaceSizeInBytes,
            beta, yDesc, y);
}

// Backward filter computes dw from x and dy; with beta 0 the earlier contents of dw are not read.
cudnnStatus_t CUDNNWINAPI cudnnConvolutionBackwardFilter(
    cudnnHandle_t handle, const void* alpha, const cudnnTensorDescriptor_t xDesc, const void* x,
    const cudnnTensorDescriptor_t dyDesc, const void* dy,
    const cudnnConvolutionDescriptor_t convDesc, cudnnConvolutionBwdFilterAlgo_t algo,
    void* workSpace, size_t workSpaceSizeInBytes, const void* beta,
    const cudnnFilterDescriptor_t dwDesc, void* dw) {
  static const auto fn = library_function<decltype(&cudnnConvolutionBackwardFilter)>(
      kCudnn, "cudnnConvolutionBackwardFilter");
  return fn(handle, alpha, xDesc, x, dyDesc, dy, convDesc, algo, workSpace, workSpaceSizeInBytes,
            beta, dwDesc, dw);
}

// Backward data takes the filter first and computes dx from w and dy, with the same alpha and beta
// blend.
cudnnStatus_t CUDNNWINAPI cudnnConvolutionBackwardData(
    cudnnHandle_t handle, const void* alpha, const cudnnFilterDescriptor_t wDesc, const void* w,
    const cudnnTensorDescriptor_t dyDesc, const void* dy,
    const cudnnConvolutionDescriptor_t convDesc, cudnnConvolutionBwdDataAlgo_t algo,
    void* workSpace, size_t workSpaceSizeInBytes, const void* beta,
    const cudnnTensorDescriptor_t dxDesc, void* dx) {
  static const auto fn = library_function<decltype(&cudnnConvolutionBackwardData)>(
      kCudnn, "cudnnConvolutionBackwardData");
  return fn(handle, alpha, wDesc, w, dyDesc, dy, convDesc, algo, workSpace, workSpaceSizeInBytes,
            beta, dxDesc, dx);
}

}  // extern "C"
