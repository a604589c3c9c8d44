// subst
