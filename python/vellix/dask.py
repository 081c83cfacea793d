"""Many vellix jobs spread over a Dask cluster.

::

    from distributed import Client
    import vellix.dask

    client = Client("tcp://scheduler:8786")
    jobs = [("stamp", "/shared/invoices/%05d.pdf" % n, "/shared/paid.pdf",
             "/shared/paid/%05d.pdf" % n) for n in range(50000)]
    results = vellix.dask.run_many(client, jobs, batch_size=200)
    failed = [(job, r.message) for job, r in zip(jobs, results) if not r.ok]

The jobs are cut into batches of ``batch_size``; each batch is one task,
run on its worker by :func:`vellix.run_many`, and the results come back in
the order of the jobs, one :class:`vellix.JobResult` each.  Paths are
opened on the workers, so they must name the same files there (a shared
folder); inputs given as bytes travel with the task, and outputs without an
``out`` come back as ``JobResult.data``.  Every worker needs the vellix
package installed in its Python (and ``distributed``, as any worker does).

This module needs ``distributed`` only when run_many is called.
"""

from typing import Any, Callable, Iterable, List, Mapping, Optional, Union

import vellix

__all__ = ["run_many"]


def _run_batch(jobs, threads):
    """One task: a batch of jobs run on this worker."""
    return vellix.run_many(jobs, workers=threads)


def _failed_batch(n, error):
    text = "the batch failed on the cluster: %s: %s" % (type(error).__name__, error)
    return [vellix.JobResult(False, text) for _ in range(n)]


def run_many(client, jobs: Iterable[Union[Mapping[str, Any], tuple]], batch_size: int = 100,
             threads: int = 1, progress: Union[bool, Callable[[int, int, int], Any]] = False,
             retries: int = 0) -> List[vellix.JobResult]:
    """Runs the jobs on the cluster of ``client`` (a ``distributed.Client``)
    and returns one :class:`vellix.JobResult` per job, in order.

    jobs: what :func:`vellix.run_many` takes (dicts or tuples); they must
        pickle, as they are sent to the workers.
    batch_size: jobs per task.  Larger batches cost the scheduler less;
        smaller ones spread a short list over more workers.
    threads: threads of the job core each batch runs on.  With the default
        1, a worker runs as many batches at once as it has threads
        (``--nthreads``); on workers with one thread each, give the number
        of processors here instead.
    progress: True prints "vellix: N of M jobs done, F failed" on stderr as
        batches finish; a callable is called as ``progress(done, total,
        failed)`` instead.
    retries: how often Dask runs a batch again when its worker is lost.

    A job that fails is a result, as with :func:`vellix.run_many`; so is a
    batch that fails as a whole on the cluster (a worker lost past its
    retries, vellix missing on a worker): each of its jobs gets a result
    with ok False and the message "the batch failed on the cluster:
    ERROR: TEXT".
    """
    from distributed import as_completed

    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError("batch_size must be a whole number from 1 up, not %r" % (batch_size,))
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError("threads must be a whole number from 1 up, not %r" % (threads,))
    if progress is True:
        import sys

        def progress(done, total, failed):
            sys.stderr.write("\r\033[Kvellix: %d of %d jobs done, %d failed%s"
                             % (done, total, failed, "\n" if done == total else ""))
            sys.stderr.flush()
    elif progress is False or progress is None:
        progress = None
    elif not callable(progress):
        raise TypeError("progress must be True, False or a callable, not %s"
                        % type(progress).__name__)

    jobs = list(jobs)
    batches = [jobs[i:i + batch_size] for i in range(0, len(jobs), batch_size)]
    if not batches:
        return []
    futures = client.map(_run_batch, batches, [threads] * len(batches), pure=False,
                         retries=retries)
    index = {f.key: k for k, f in enumerate(futures)}
    results: List[Optional[List[vellix.JobResult]]] = [None] * len(batches)
    done = failed = 0
    try:
        for future in as_completed(futures):
            k = index[future.key]
            try:
                batch = future.result()
            except Exception as e:  # the task's own error, raised again here
                batch = _failed_batch(len(batches[k]), e)
            future.release()
            results[k] = batch
            done += len(batch)
            failed += sum(not r.ok for r in batch)
            if progress is not None:
                progress(done, len(jobs), failed)
    except BaseException:
        # Ctrl-C, or what progress raised: the batches not yet run are dropped
        client.cancel(futures)
        raise
    return [r for batch in results for r in batch]  # type: ignore[union-attr]
