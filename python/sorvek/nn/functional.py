"""The computations behind the layers and losses, as functions of tensors."""

import numpy as np

from .. import _C
from .._C import Tensor, _cross_entropy_fused, _huber_loss_fused, im2col_1d
from ..creation import from_array, full
from ..grad import no_grad
from ..random import rand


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


def linear(input: Tensor, weight: Tensor, bias=None) -> Tensor:
    """input @ weight.T + bias, with weight (out_features, in_features) and bias (out_features,)."""
    w_shape, x_shape = weight.shape, input.shape  # each read builds a list
    if len(w_shape) != 2:
        raise ValueError(f"linear: weight must be (out_features, in_features), got shape "
                         f"{tuple(w_shape)}")
    if not x_shape or x_shape[-1] != w_shape[1]:
        raise ValueError(f"linear: input of shape {tuple(x_shape)} does not fit weight of "
                         f"shape {tuple(w_shape)} (in_features {w_shape[1]})")
    device = input.device
    if (input.dtype == "float32" == weight.dtype and weight.device == device
            and (bias is None or (bias.dtype == "float32" and bias.device == device
                                  and bias.shape == [w_shape[0]]))):
        # One product over every leading dimension, starting from the bias.
        return _C._linear(input, weight, bias)
    if len(input.shape) == 2:
        y = input @ weight.T
    else:
        # Every leading dimension folded into the rows of one product (a batch of products would
        # run smaller GEMMs, and their weight gradient a batch of products summed afterwards).
        y = (input.reshape(-1, weight.shape[1]) @ weight.T).reshape(*input.shape[:-1],
                                                                     weight.shape[0])
    return y + bias if bias is not None else y


def dropout(input: Tensor, p: float = 0.5, training: bool = True) -> Tensor:
    """In training, each element zeroed with probability p and the others scaled by 1 / (1 - p),
    the mask drawn on input's device from the package's generator; the input itself otherwise."""
    if not 0.0 <= p <= 1.0:
        raise ValueError(f"dropout probability has to be between 0 and 1, but got {p}")
    if not training or p == 0.0:
        return input
    if input.dtype not in ("float32", "float64"):
        raise ValueError(f"dropout: expected a float32 or float64 tensor, got {input.dtype}")
    if p == 1.0:
        return input * 0.0
    keep = rand(*input.shape, dtype=input.dtype, device=input.device) >= p
    return input * (keep.type_as(input) * (1.0 / (1.0 - p)))


def embedding(input: Tensor, weight: Tensor, padding_idx=None) -> Tensor:
    """Rows of weight (num_embeddings, embedding_dim) picked by the integer indices of input:
    shape input.shape + (embedding_dim,). Rows picked at padding_idx pass no gradient back."""
    if len(weight.shape) != 2:
        raise ValueError(f"embedding: weight must be (num_embeddings, embedding_dim), got shape "
                         f"{tuple(weight.shape)}")
    if input.dtype not in ("int32", "int64"):
        raise TypeError(f"embedding: indices must be int32 or int64, got {input.dtype}")
    # index_select refuses negative indices (indexing would count them from the end: a lookup
    # table has no end to count from) and checks the range in the one pass it reads them.
    try:
        rows = weight.index_select(0, input.reshape(-1))
    except IndexError as error:
        raise IndexError(f"embedding: index out of range for {weight.shape[0]} embeddings "
                         f"({error})") from None
    rows = rows.reshape(*input.shape, weight.shape[1])
    if padding_idx is None:
        return rows
    if padding_idx < 0:
        padding_idx += weight.shape[0]
    return _C.where(input.eq(padding_idx).unsqueeze(-1), rows.detach(), rows)


def batch_statistics_count(input: Tensor) -> int:
    """The number of values per channel of a (N, C) or (N, C, L) batch, refusing batches too
    small for a variance."""
    count = input.numel() // input.shape[1] if input.shape[1] else 0
    if count <= 1:
        raise ValueError(f"Expected more than 1 value per channel when training, got input size "
                         f"{tuple(input.shape)}")
    return count


def batch_norm(input: Tensor, running_mean, running_var, weight=None, bias=None,
               training: bool = False, momentum: float = 0.1, eps: float = 1e-5) -> Tensor:
    """Normalise each channel of input (N, C) or (N, C, L): by the batch's mean and biased
    variance in training (then moving running_mean and running_var, where given, by momentum
    towards the batch's mean and unbiased variance), by the running statistics otherwise; then
    scale by weight and shift by bias (C,)."""
    if len(input.shape) not in (2, 3):
        raise ValueError(f"batch_norm: expected 2D or 3D input (got {len(input.shape)}D input)")
    channels = input.shape[1]
    dims, view = ((0,), [1, channels]) if len(input.shape) == 2 else ((0, 2), [1, channels, 1])
    if training:
        count = batch_statistics_count(input)
        mean = input.mean(dim=dims, keepdim=True)
        var = input.var(dim=dims, correction=0, keepdim=True)
        with no_grad():
            if running_mean is not None:
                running_mean.mul_(1.0 - momentum).add_(mean.reshape([channels]) * momentum)
            if running_var is not None:
                unbiased = var.reshape([channels]) * (momentum * count / (count - 1))
                running_var.mul_(1.0 - momentum).add_(unbiased)
    else:
        if running_mean is None or running_var is None:
            raise ValueError("batch_norm: running_mean and running_var are needed outside "
                             "training")
        mean, var = running_mean.reshape(view), running_var.reshape(view)
    y = (input - mean) * (var + eps).rsqrt()
    if weight is not None:
        y = y * weight.reshape(view)
    return y + bias.reshape(view) if bias is not None else y


def _pool_input(name: str, input: Tensor):
    # (N, C, L), or (C, L) for one sample; returns the batched input and whether it was added.
    if len(input.shape) == 2:
        return input.unsqueeze(0), True
    if len(input.shape) != 3:
        raise ValueError(f"{name}: expected 2D or 3D input (C, L) or (N, C, L), got shape "
                         f"{tuple(input.shape)}")
    return input, False


def _pool_length(name: str, length: int, kernel_size: int, stride: int, padding: int,
                 span: int, ceil_mode: bool) -> int:
    # span: the kernel's extent, (kernel_size - 1) * dilation + 1.
    if kernel_size < 1 or stride < 1 or padding < 0:
        raise ValueError(f"{name}: kernel_size and stride must be at least 1 and padding at "
                         f"least 0, got kernel_size={kernel_size}, stride={stride}, "
                         f"padding={padding}")
    if 2 * padding > span:
        raise ValueError(f"{name}: padding should be at most half of the kernel's extent, got "
                         f"padding={padding} and kernel_size={kernel_size}")
    room = length + 2 * padding - span
    out_length = (room + (stride - 1 if ceil_mode else 0)) // stride + 1 if room >= 0 else 0
    # With ceil_mode the last window may hang over the end, but must start inside the input or
    # the left padding.
    if ceil_mode and out_length > 0 and (out_length - 1) * stride >= length + padding:
        out_length -= 1
    if out_length <= 0:
        raise ValueError(f"{name}: input length {length} is too short for kernel {kernel_size} "
                         f"with padding {padding}")
    return out_length


def _pool_windows(x: Tensor, kernel_size: int, stride: int, padding: int, dilation: int,
                  out_length: int, fill: float) -> Tensor:
    """(N, C, kernel_size, out_length): the windows over x padded by `fill`, `padding` on the
    left and on the right as far as the last window reaches (at least `padding`)."""
    batch, channels, length = x.shape
    right = max(padding, (out_length - 1) * stride + (kernel_size - 1) * dilation + 1 - length -
                padding)
    parts = [full([batch, channels, padding], fill, dtype=x.dtype, device=x.device)] if padding \
        else []
    parts += [x, full([batch, channels, right], fill, dtype=x.dtype, device=x.device)] if right \
        else [x]
    if len(parts) > 1:
        x = _C.cat(parts, 2)
    windows = im2col_1d(x, kernel_size, stride, 0, dilation, out_length)
    return windows.reshape([batch, channels, kernel_size, out_length])


def max_pool1d(input: Tensor, kernel_size: int, stride=None, padding: int = 0,
               dilation: int = 1, ceil_mode: bool = False) -> Tensor:
    """Maximum over windows of `kernel_size` along the last dimension of input (N, C, L) or (C, L),
    `stride` apart (kernel_size by default), the input padded by `padding` on each side with
    -inf (padding never wins); ceil_mode keeps a last, partial window. The gradient goes to the
    first maximum of each window."""
    x, unbatched = _pool_input("max_pool1d", input)
    stride = kernel_size if stride is None else stride
    if dilation < 1:
        raise ValueError(f"max_pool1d: dilation must be at least 1, got {dilation}")
    out_length = _pool_length("max_pool1d", x.shape[2], kernel_size, stride, padding,
                              (kernel_size - 1) * dilation + 1, ceil_mode)
    windows = _pool_windows(x, kernel_size, stride, padding, dilation, out_length, float("-inf"))
    # Gathering at the argmax sends the whole gradient to one position, as a max pool does;
    # amax would share it between ties.
    y = windows.gather(2, windows.argmax(dim=2, keepdim=True)).squeeze(2)
    return y.squeeze(0) if unbatched else y


def avg_pool1d(input: Tensor, kernel_size: int, stride=None, padding: int = 0,
               ceil_mode: bool = False, count_include_pad: bool = True) -> Tensor:
    """Mean over windows of `kernel_size` along the last dimension of input (N, C, L) or (C, L),
    `stride` apart (kernel_size by default), the input padded by `padding` zeros on each side;
    with count_include_pad=False the padding is left out of each window's count. With ceil_mode
    a last, partial window is kept; what it reaches beyond the padding never counts."""
    x, unbatched = _pool_input("avg_pool1d", input)
    stride = kernel_size if stride is None else stride
    length = x.shape[2]
    out_length = _pool_length("avg_pool1d", length, kernel_size, stride, padding, kernel_size,
                              ceil_mode)
    windows = _pool_windows(x, kernel_size, stride, padding, 1, out_length, 0.0)
    starts = np.arange(out_length) * stride - padding
    if count_include_pad:
        ends = np.minimum(starts + kernel_size, length + padding)
    else:
        ends, starts = np.minimum(starts + kernel_size, length), np.maximum(starts, 0)
    counts = ends - starts
    if (counts == kernel_size).all():
        y = windows.mean(dim=2)
    else:
        # Spelled out to the full shape: float64 operands do not broadcast.
        scale = np.broadcast_to(1.0 / counts, (x.shape[0], x.shape[1], out_length))
        y = windows.sum(dim=2) * from_array(scale.astype(np.dtype(x.dtype)), x.device)
    return y.squeeze(0) if unbatched else y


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
    elif (isinstance(target, Tensor) and target.device == logits.device != "cpu"
          and target.dtype in ("int32", "int64") and len(target.shape) == 1 and batch > 0):
        # Class indices on the GPU become one-hot rows there: reading them back would wait for
        # the device. A bad index is reported at the next synchronisation.
        if target.shape[0] != batch:
            raise ValueError(f"cross_entropy: target of shape ({target.shape[0]}, {classes}) does "
                             f"not fit logits of shape {tuple(logits.shape)}")
        return _cross_entropy_fused(logits, target)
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


def scaled_dot_product_attention(query: Tensor, key: Tensor, value: Tensor, attn_mask=None,
                                 dropout_p: float = 0.0, is_causal: bool = False,
                                 scale=None) -> Tensor:
    """softmax(query @ key^T * scale + mask) @ value over the last two dimensions of query
    (..., L, E), key (..., S, E) and value (..., S, Ev), whose batch dimensions broadcast; one
    fused kernel per (batch, head) matrix. attn_mask broadcasts to (..., L, S): bool (True takes
    part) or float (added). is_causal lets query i see keys 0..i (not with attn_mask). scale
    defaults to 1 / sqrt(E). With dropout_p > 0 the weights are dropped (the mask drawn from the
    package's generator) and the others scaled by 1 / (1 - p). A query that no key may see gets
    zeros, as in PyTorch."""
    if not 0.0 <= dropout_p <= 1.0:
        raise ValueError(f"dropout probability has to be between 0 and 1, but got {dropout_p}")
    factors = None
    if dropout_p > 0.0 and all(len(t.shape) >= 2 for t in (query, key, value)):
        try:
            batch = np.broadcast_shapes(*(tuple(t.shape[:-2]) for t in (query, key, value)))
        except ValueError:
            batch = None  # the operation reports the shapes
        if batch is not None:
            shape = (*batch, query.shape[-2], key.shape[-2])
            if dropout_p == 1.0:
                factors = full(shape, 0.0, device=query.device)
            else:
                keep = rand(*shape, device=query.device) >= dropout_p
                factors = keep.type_as(query) * (1.0 / (1.0 - dropout_p))
    return _C._scaled_dot_product_attention(query, key, value, attn_mask, factors, is_causal,
                                            scale)
