"""The computations behind the layers and losses, as functions of tensors."""

import numpy as np

from .. import _C
from .._C import Tensor, _cross_entropy_fused, _huber_loss_fused, im2col_1d
from ..creation import from_array


def conv1d(x: Tensor, weight: Tensor, bias=None, stride: int = 1, padding: int = 0,
           dilation: int = 1) -> Tensor:
    """1-D convolution of x (batch, in_channels, length) with weight (out_channels, in_channels,
    kernel_size), plus bias (out_channels,): unfolded columns times the weight matrix on the host,
    cuDNN on the GPU."""
    if len(x.shape) != 3 or len(weight.shape) != 3:
        raise ValueError(f"conv1d: expected input (batch, channels, length) and weight (out, in, "
                         f"kernel), got shapes {tuple(x.shape)} and {tuple(weight.shape)}")
    batch, channels, length = x.shape
    out_channels, in_channels, kernel_size = weight.shape
    if channels != in_channels:
        raise ValueError(f"conv1d: input has {channels} channels but the weight expects "
                         f"{in_channels}")
    if stride < 1 or padding < 0 or dilation < 1:
        raise ValueError(f"conv1d: stride and dilation must be at least 1 and padding at least 0, "
                         f"got stride={stride}, padding={padding}, dilation={dilation}")
    out_length = (length + 2 * padding - dilation * (kernel_size - 1) - 1) // stride + 1
    if out_length <= 0:
        raise ValueError(f"conv1d: input length {length} is too short for kernel {kernel_size} "
                         f"with padding {padding} and dilation {dilation}")
    if x.device == "cuda":
        y = _C.conv1d_cudnn(x, weight, stride, padding, dilation)
    else:
        columns = im2col_1d(x, kernel_size, stride, padding, dilation, out_length)
        y = weight.reshape([out_channels, in_channels * kernel_size]) @ columns
    if bias is not None:
        y = y + bias.reshape([out_channels, 1])
    return y


def one_hot(indices, num_classes: int, device: str = "cpu") -> Tensor:
    """float32 rows (len(indices), num_classes) with a 1 at each class index."""
    labels = indices.to_numpy() if isinstance(indices, Tensor) else np.asarray(indices)
    if labels.ndim != 1 or labels.dtype.kind not in "iu":
        raise ValueError(f"class indices must be a 1-D sequence of ints, got shape "
                         f"{labels.shape} of {labels.dtype}")
    bad = labels[(labels < 0) | (labels >= num_classes)]
    if bad.size:
        raise ValueError(f"class index {bad[0]} is out of range for {num_classes} classes")
    return from_array(np.eye(num_classes, dtype=np.float32)[labels], device)


def cross_entropy(logits: Tensor, target) -> Tensor:
    """Mean softmax cross-entropy of logits (batch, classes) against class indices (batch,) (a
    tensor, array or list of ints) or float32 target rows of the logits' shape (one-hot or
    probabilities)."""
    if len(logits.shape) != 2:
        raise ValueError(f"cross_entropy: logits must be (batch, classes), got shape "
                         f"{tuple(logits.shape)}")
    batch, classes = logits.shape
    if isinstance(target, Tensor) and target.dtype.startswith("float"):
        rows = target
    else:
        rows = one_hot(target, classes, logits.device)
    if rows.shape != logits.shape:
        raise ValueError(f"cross_entropy: target of shape {tuple(rows.shape)} does not fit logits "
                         f"of shape {tuple(logits.shape)}")
    return _cross_entropy_fused(logits, rows)


def _require_same_shape(name: str, pred: Tensor, target: Tensor) -> None:
    # Broadcasting a (batch,) target against (batch, 1) predictions would silently compare every
    # prediction with every target.
    if pred.shape != target.shape:
        raise ValueError(f"{name}: prediction of shape {tuple(pred.shape)} and target of shape "
                         f"{tuple(target.shape)} differ")


def mse_loss(pred: Tensor, target: Tensor) -> Tensor:
    """Mean of the squared differences over all elements (float tensors)."""
    _require_same_shape("mse_loss", pred, target)
    if not pred.dtype.startswith("float"):
        # The mean of an integer tensor would be truncated to an integer.
        raise ValueError(f"mse_loss: expected float tensors, got {pred.dtype}")
    diff = pred - target
    return (diff * diff).sum() * (1.0 / pred.size)


def huber_loss(pred: Tensor, target: Tensor, delta: float = 1.0) -> Tensor:
    """Mean Huber loss over all elements: quadratic up to `delta`, linear beyond."""
    _require_same_shape("huber_loss", pred, target)
    return _huber_loss_fused(pred, target, delta)


def softmax(input: Tensor, dim: int) -> Tensor:
    """Softmax of input along dim (one fused, numerically stable pass per row)."""
    return input.softmax(dim)


def log_softmax(input: Tensor, dim: int) -> Tensor:
    """Log-softmax of input along dim (one fused, numerically stable pass per row)."""
    return input.log_softmax(dim)
# Activations, as PyTorch programs call them.
def relu(input: Tensor) -> Tensor:
    """max(x, 0) elementwise."""
    return _C.relu(input)


def leaky_relu(input: Tensor, negative_slope: float = 0.01) -> Tensor:
    """x where x > 0, else negative_slope * x."""
    return input.leaky_relu(negative_slope)


def sigmoid(input: Tensor) -> Tensor:
    """1 / (1 + exp(-x)) elementwise."""
    return _C.sigmoid(input)


def tanh(input: Tensor) -> Tensor:
    """The hyperbolic tangent elementwise."""
    return _C.tanh(input)


def gelu(input: Tensor, approximate: str = "none") -> Tensor:
    """x * Phi(x) (Phi the standard normal distribution function), or its tanh approximation
    with approximate="tanh"."""
    return _C.gelu(input, approximate=approximate)


def silu(input: Tensor) -> Tensor:
    """x * sigmoid(x) elementwise."""
    return _C.silu(input)


def softplus(input: Tensor, beta: float = 1.0, threshold: float = 20.0) -> Tensor:
    """log(1 + exp(beta * x)) / beta, and x itself where beta * x > threshold."""
    return _C.softplus(input, beta, threshold)


def layer_norm(input: Tensor, normalized_shape, weight=None, bias=None,
               eps: float = 1e-5) -> Tensor:
    """input normalised over its trailing dimensions `normalized_shape` (an int or a sequence of
    ints) to mean 0 and variance 1 (biased, plus eps), times weight plus bias (each of
    normalized_shape, or None); float32, one fused pass per row."""
    return _C.layer_norm(input, _shape_list(normalized_shape), weight, bias, eps)


def _shape_list(shape) -> list:
    """An int or a sequence of ints as a list of ints (bools and floats refused, as PyTorch)."""
    import operator
    if isinstance(shape, Tensor) or not hasattr(shape, "__iter__"):
        shape = (shape,)
    return [operator.index(d) for d in shape]
