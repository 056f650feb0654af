# Submits a distance matrix to SLURM through the package's batchtools
# template and requires the threaded matrix. Run by check-cluster.sh, with
# SLURM_CONF naming the single-node cluster it started and R_LIBS the
# library Zelvo is installed in. Exits non-zero on any difference.
library(Zelvo)
registry <- commandArgs(trailingOnly = TRUE)[[1]]
fasta <- file.path(Sys.getenv("ZELVO_REALDATA"), "families", "lysozyme", "lysozyme_stewart.fasta")
if (!file.exists(fasta)) fasta <- system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo")
template <- system.file("batchtools", "slurm.tmpl", package = "Zelvo")
stopifnot(nzchar(template))

threaded <- tkf_distances(fasta, mu = 0.001, threads = 2, progress = FALSE)
param <- BiocParallel::BatchtoolsParam(
  workers = 3, cluster = "slurm", template = template,
  resources = list(walltime = 600, memory = 512, ncpus = 1),
  registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = registry)
)
started <- Sys.time()
on_slurm <- tkf_distances(fasta, mu = 0.001, BPPARAM = param, progress = FALSE)
cat(sprintf("check-cluster: %d pairs in 3 SLURM jobs, %.1f s\n", length(on_slurm),
            as.double(difftime(Sys.time(), started, units = "secs"))))
if (!identical(on_slurm, threaded)) {
  cat("check-cluster: the SLURM matrix differs from the threaded one\n")
  print(all.equal(on_slurm, threaded))
  quit(status = 1, save = "no")
}
cat("check-cluster: the SLURM matrix is identical to the threaded one\n")

# The same through an HDF5 file: the jobs return their blocks to this
# session, which writes them; small blocks so that there are several
# rounds of jobs.
output <- file.path(dirname(registry), "family.h5")
unlink(output)
options(zelvo.output_block_pairs = 5)
param <- BiocParallel::BatchtoolsParam(
  workers = 3, cluster = "slurm", template = template,
  resources = list(walltime = 600, memory = 512, ncpus = 1),
  registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = paste0(registry, "-h5"))
)
started <- Sys.time()
on_disk <- tkf_distances(fasta, mu = 0.001, BPPARAM = param, progress = FALSE, output = output)
cat(sprintf("check-cluster: %d pairs to HDF5 in SLURM jobs, %.1f s\n", length(threaded),
            as.double(difftime(Sys.time(), started, units = "secs"))))
if (!isTRUE(all.equal(as.matrix(on_disk), as.matrix(threaded)))) {
  cat("check-cluster: the HDF5 matrix from SLURM differs from the threaded one\n")
  print(all.equal(as.matrix(on_disk), as.matrix(threaded)))
  quit(status = 1, save = "no")
}
cat("check-cluster: the HDF5 matrix from SLURM equals the threaded one\n")
