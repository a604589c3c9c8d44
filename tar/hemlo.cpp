// hemlo
