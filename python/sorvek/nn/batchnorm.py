"""BatchNorm1d: per-channel normalisation by the batch's statistics in training and by running
averages of them in evaluation."""

from .._C import Tensor
from .._names import resolve_device
from ..creation import empty, ones, zeros
from . import functional as F
from . import init
from .module import Module


class BatchNorm1d(Module):
    """Normalises each of `num_features` channels of (N, C) or (N, C, L) inputs, then scales by
    weight and shifts by bias (ones and zeros; parameters when affine). With
    track_running_stats, the buffers running_mean, running_var (unbiased) and
    num_batches_tracked follow the training batches, by `momentum` or, with momentum=None, as
    the cumulative average; evaluation then uses them."""

    def __init__(self, num_features: int, eps: float = 1e-5, momentum: float | None = 0.1,
                 affine: bool = True, track_running_stats: bool = True, device: str = "cpu"):
        super().__init__()
        device = resolve_device(device)
        self.num_features, self.eps, self.momentum = num_features, eps, momentum
        self.affine, self.track_running_stats = affine, track_running_stats
        if affine:
            self.register_parameter("weight", init.ones_(empty(num_features, device=device)))
            self.register_parameter("bias", init.zeros_(empty(num_features, device=device)))
        else:
            self.register_parameter("weight", None)
            self.register_parameter("bias", None)
        if track_running_stats:
            self.register_buffer("running_mean", zeros(num_features, device=device))
            self.register_buffer("running_var", ones(num_features, device=device))
            # One element: this package's tensors have at least one dimension.
            self.register_buffer("num_batches_tracked", zeros(1, dtype="int64", device=device))
        else:
            for name in ("running_mean", "running_var", "num_batches_tracked"):
                self.register_buffer(name, None)

    def reset_running_stats(self) -> None:
        if self.track_running_stats:
            self.running_mean.zero_()
            self.running_var.fill_(1.0)
            self.num_batches_tracked.zero_()

    def reset_parameters(self) -> None:
        self.reset_running_stats()
        if self.affine:
            init.ones_(self.weight)
            init.zeros_(self.bias)

    def forward(self, x: Tensor) -> Tensor:
        if len(x.shape) not in (2, 3) or x.shape[1] != self.num_features:
            raise ValueError(f"BatchNorm1d({self.num_features}): expected input (N, "
                             f"{self.num_features}) or (N, {self.num_features}, L), got shape "
                             f"{tuple(x.shape)}")
        momentum = 0.0 if self.momentum is None else self.momentum
        if self.training and self.track_running_stats:
            F.batch_statistics_count(x)  # a refused batch must not be counted
            self.num_batches_tracked.add_(1)
            if self.momentum is None:
                momentum = 1.0 / self.num_batches_tracked.item()
        # Without running statistics the batch's own are used in evaluation too.
        batch_stats = self.training or self.running_mean is None
        return F.batch_norm(x, self.running_mean, self.running_var, self.weight, self.bias,
                            batch_stats, momentum, self.eps)

    def extra_repr(self) -> str:
        return (f"{self.num_features}, eps={self.eps}, momentum={self.momentum}, "
                f"affine={self.affine}, track_running_stats={self.track_running_stats}")
