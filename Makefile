# Developer entry points. `make test` is what CI runs.
PKG      := tavrel
VERSION  := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL  := $(PKG)_$(VERSION).tar.gz
RSCRIPT  ?= Rscript
R        ?= R
CHECKDIR := check

# Packages that `make deps` keeps at the repository's current version when
# the repository can be reached, so that CI runs the tests with the current
# testthat (and what it needs). `make test LATEST=` runs them with whatever
# installed versions meet the minimums of DESCRIPTION.
LATEST     ?= testthat
# Beyond DESCRIPTION: marginaleffects takes `%||%` from backports on R < 4.4
# without naming the version that has it (1.5.0).
EXTRA_DEPS := "backports (>= 1.5.0)"
BENCH_DEPS := bench
BENCH_PEER_DEPS := flexsurv rstpm2

.PHONY: deps deps-install install demo test document bench sanitize valgrind fuzz fma clean

# What building and installing tavrel needs (Depends, Imports, LinkingTo).
deps-install:
	$(RSCRIPT) tools/install-deps.R --description=Depends,Imports,LinkingTo

# That, and what the tests, examples and vignette use (Suggests), each at
# least at the version DESCRIPTION names.
deps:
	$(RSCRIPT) tools/install-deps.R --description $(if $(LATEST),--latest=$(LATEST)) $(EXTRA_DEPS)

install: deps-install
	$(R) CMD INSTALL --preclean .

demo: install
	$(RSCRIPT) tools/demo.R

# Build the tarball, check it (this runs the test suite) and fail on any
# ERROR or WARNING.
test: deps
	rm -rf $(CHECKDIR) && mkdir -p $(CHECKDIR)
	cd $(CHECKDIR) && $(R) CMD build --no-manual .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(TARBALL); \
	  status=$$?; \
	  bash ../tools/check-status.sh $(PKG).Rcheck $$status

document:
	$(RSCRIPT) tools/install-deps.R roxygen2
	$(RSCRIPT) -e 'roxygen2::roxygenise()'

# The likelihood and fit benchmark (10-20 minutes; BENCH_QUICK=1 for a short
# run). BENCH_PEERS=1 also installs flexsurv and rstpm2 to compare fits with.
bench: install
	$(RSCRIPT) tools/install-deps.R $(BENCH_DEPS)
	$(if $(BENCH_PEERS),$(RSCRIPT) tools/install-deps.R $(BENCH_PEER_DEPS))
	$(RSCRIPT) bench/run.R

sanitize: deps
	bash tools/sanitize.sh

valgrind: deps
	bash tools/valgrind.sh

fuzz: deps
	bash tools/fuzz.sh

# The test suite on a build with fused multiply-adds (tools/fma.sh).
fma: deps
	sh tools/fma.sh

clean:
	rm -rf $(CHECKDIR) src/*.o src/*.so
