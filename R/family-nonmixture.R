# The non-mixture cure family (cure = TRUE): the ordinary model on the
# hazard scale whose splines are constant in log time from the last knot
# on (cure_basis()); its likelihood is the ordinary one of that design.

family_nonmixture <- function() {
  rp_family(
    name = "nonmixture",
    claims = function(kind) kind$cure == "nonmixture",
    accepts = list(scales = "hazard", cure = "nonmixture"),
    messages = list(
      scale = function(opts) {
        sprintf(paste0("The non-mixture cure model (cure = TRUE) makes the log ",
                       "cumulative hazard constant beyond the last knot, so it ",
                       'needs scale = "hazard", not "%s"; the mixture cure ',
                       'model (cure = "mixture") takes any scale.'), opts$scale)
      }),
    spline = "cure",
    start = ordinary_start,
    design = function(fd) {
      check_cure_events(fd$basis, fd$logt, fd$resp$status, fd$bhazard, fd$weights)
      ordinary_design(fd)
    },
    prepare = ordinary_prepare,
    objective = ordinary_objective,
    starts = ordinary_starts,
    after = ordinary_after,
    complete = function(fit, fd) cure_fit_object(fit, fd$cure),
    net = nonmixture_family,
    # The types of cure models; the others are those of any fit.
    standardised = function(object, type, Z, w, times, p, gradient) {
      if (type %in% cure_types) cure_standardised(object, type, Z, w, times, p, gradient)
    },
    cure = nonmixture_cure(),
    title = function(x) cure_title(x, "non-mixture"),
    kind_label = "non-mixture cure",
    anova_line = function(f) list(kind = ", non-mixture cure")
  )
}
